#include "check/set_check.h"

#include <algorithm>
#include <array>
#include <vector>

#include "check/check_pieces.h"
#include "check/set_check_names.h"
#include "expressions/ambiguity.h"
#include "expressions/index_file.h"
#include "expressions/index_sort.h"
#include "expressions/index_stage.h"
#include "output/console_capture.h"
#include "output/text_escape.h"
#include "reading/set_json.h"
#include "reading/set_reader.h"
#include "records/record_file.h"
#include "run/process_state.h"
#include "stand_ins/memory_scratch.h"

namespace kitprune::kitset {

namespace checking {

std::string at_record(const MemberFile& m, std::uint64_t record) {
  return m.name + ": record " + std::to_string(record) + ": ";
}

// The name field as one quoted text, variant character included.
std::string name_text(std::string_view name_field) { return quoted(name_field); }

Finding finding(std::string kind, const MemberFile* m, std::uint64_t record, std::string text) {
  return {std::move(kind),
          m == nullptr ? std::string() : m->name,
          record,
          std::move(text),
          {},
          {},
          {},
          {}};
}

// The record count of a ".b02" or ".b03" file as kitprune's rebuild of the index reads it,
// 0 when that read would stop the run. It reads the count from the first 16 bytes of record
// 1 and columns 1-16 (the name field) of each record it counts, so a record cut short still
// reads when it holds those 16 bytes. A count below 1 counts no record.
int usable_count(const MemberFile& m) {
  if (!m.readable() || m.size < kNameFieldLength) return 0;
  const NumberField count =
      m.header.present ? m.header.count : number_field(m.cut.value_or(std::string()), 1);
  if (!count.value) return 0;
  const int n = *count.value;
  if (n <= 1) return 1;
  const std::uint64_t needed =
      static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(m.record_length) +
      kNameFieldLength;
  return needed <= m.size ? n : 0;
}

}  // namespace checking

using namespace checking;

namespace {

constexpr int kSetChannels = 100;

// Index entries name their records with I4 fields: -999 to 9999.
constexpr int kLowest = -999;
constexpr int kValues = 9999 - kLowest + 1;

std::size_t slot(int value) { return static_cast<std::size_t>(value - kLowest); }

}  // namespace

// What the check keeps between its walks: the name fields of the records an entry can name,
// how many entries name each, and which application numbers the application run carries.
struct SetCheck::Tables {
  std::vector<std::array<char, 16>> command_names, menu_names;
  std::vector<bool> is_command, is_menu;
  std::vector<int> command_entries, menu_entries;  // by source record
  std::vector<bool> carried;                       // by application number
  Tables()
      : command_names(kValues),
        menu_names(kValues),
        is_command(kValues, false),
        is_menu(kValues, false),
        command_entries(kValues, 0),
        menu_entries(kValues, 0),
        carried(kValues, false) {}
};

SetCheck::SetCheck(const std::string& base)
    : set_(std::make_unique<SetReader>(base, kSetChannels)), tables_(std::make_unique<Tables>()) {}

SetCheck::~SetCheck() = default;

namespace {

// The record count against the records the file holds.
int check_count(const MemberFile& m, const FindingSink& found) {
  if (!m.readable()) return 0;
  const HeaderCount& header = m.header;
  const std::uint64_t whole = m.whole;
  if (!header.present) {
    found(finding("no-header", &m, 0, m.name + ": no header record"));
  } else if (!header.count.value) {
    found(
        finding("count-undecoded", &m, 1,
                at_record(m, 1) + "record count " + quoted(header.count.raw) + " does not decode"));
  } else if (*header.count.value < 1) {
    found(finding(
        "count-below-one", &m, 1,
        at_record(m, 1) + "record count " + std::to_string(*header.count.value) + " is below 1"));
  } else if (static_cast<std::uint64_t>(*header.count.value) != whole) {
    found(finding("count-mismatch", &m, 1,
                  at_record(m, 1) + "record count " + std::to_string(*header.count.value) +
                      " but the file holds " + std::to_string(whole) + " whole records"));
  } else {
    return 0;
  }
  return 1;
}

// A walk that stopped at a record that cannot be read: a finding of its own.
int unread(const MemberFile& m, const FindingSink& found) {
  if (m.open_error.empty()) return 0;
  found(finding("unreadable", &m, 0, m.name + ": cannot be read: " + m.open_error));
  return 1;
}

}  // namespace

namespace {

// The faults each member file shows by itself: missing, unreadable, or cut short.
void member_faults(const std::array<MemberFile, 6>& members, const FindingSink& found) {
  for (const MemberFile& m : members) {
    if (!m.present) {
      found(finding("missing", &m, 0, m.name + ": missing"));
    } else if (!m.open_error.empty()) {
      found(finding("unreadable", &m, 0, m.name + ": cannot be read: " + m.open_error));
    } else if (m.cut) {
      found(finding("partial-record", &m, m.whole + 1,
                    m.name + ": " + std::to_string(m.size) + " bytes is no whole number of " +
                        std::to_string(m.record_length) + "-byte records: the last record has " +
                        std::to_string(m.cut->size()) + " bytes"));
    }
  }
}

// The fields of one command record that do not decode, and a command of an application
// that no application record carries.
void command_faults(const MemberFile& b02, const CommandRecord& c, const std::vector<bool>& carried,
                    const FindingSink& found) {
  // Put together only for a finding: most commands have none.
  const auto where = [&] {
    return at_record(b02, c.record) + "command " + name_text(c.name_field);
  };
  if (!c.kind.value) {
    found(finding("command-kind", &b02, c.record,
                  where() + ": kind " + quoted(c.kind.raw) + " does not decode"));
  }
  if (!c.application.value) {
    found(finding(
        "command-application", &b02, c.record,
        where() + ": application number " + quoted(c.application.raw) + " does not decode"));
  }
  if (belongs_to_application(c) && c.application.value && !carried[slot(*c.application.value)]) {
    found(finding("orphan-command", &b02, c.record,
                  where() + " of kind " + std::to_string(*c.kind.value) +
                      " belongs to application " + std::to_string(*c.application.value) +
                      ", which no application record carries"));
  }
}

// How a finding of an entry begins; put together only for a finding.
std::string entry_where(const MemberFile& index, const EntryRecord& e) {
  return at_record(index, e.record) + "entry " + name_text(e.name_field);
}

// Marks a record that an entry may name and keeps its name field; an entry's source field
// reaches record 9999 at the most.
void remember(std::uint64_t record, std::string_view name_field, std::vector<bool>* is,
              std::vector<std::array<char, 16>>* names) {
  if (record > 9999) return;
  const std::size_t s = slot(static_cast<int>(record));
  (*is)[s] = true;
  std::copy_n(name_field.begin(), 16, (*names)[s].begin());
}

// An index that kitprune's sort cannot hold: a removal that rebuilds it stops.
void index_size(const MemberFile& b02, const MemberFile& b03, const MemberFile& index,
                const FindingSink& found) {
  const int commands = usable_count(b02);
  const int menus = usable_count(b03);
  if (commands == 0 || menus == 0) return;
  const long long records = 1LL + (commands - 1) + (menus - 1);
  if (records > kIndexTableSlots) {
    found(finding("index-too-large", &index, 0,
                  index.name + ": the index of these commands and menus holds " +
                      std::to_string(records) + " records, more than the " +
                      std::to_string(kIndexTableSlots) +
                      " kitprune can sort: a removal stops with \"Too many elements for "
                      "dimensions of vectors\""));
  }
}

}  // namespace

int SetCheck::findings(const FindingSink& found_one) {
  int n = 0;
  const FindingSink found = [&](const Finding& f) {
    ++n;
    found_one(f);
  };
  if (no_set(found)) return n;
  member_faults(set_->members(), found);
  ApplicationRepeats repeats;
  walk_applications(found, &repeats);
  repeats.report(*set_, found);
  walk_named_records(found);
  walk_index(found);
  index_size(set_->member(kB02), set_->member(kB03), set_->member(kB05), found);
  return n;
}

bool SetCheck::no_set(const FindingSink& found) {
  const auto& members = set_->members();
  if (std::any_of(members.begin(), members.end(), [](const MemberFile& m) { return m.present; })) {
    return false;
  }
  none_ = true;
  found(finding("no-set", nullptr, 0,
                set_->base() + ": no file of the set exists (" + members.front().name + " to " +
                    members.back().name + ")"));
  return true;
}

// The check's walk of the applications is also the first of the search for repeats.
void SetCheck::walk_applications(const FindingSink& found, ApplicationRepeats* repeats) {
  const MemberFile& b01 = set_->member(kB01);
  if (!b01.readable()) return;
  for_each_application(*set_, [&](const ApplicationRecord& a) {
    if (!a.number.value) {
      found(finding("application-number", &b01, a.record,
                    at_record(b01, a.record) + "application number " + quoted(a.number.raw) +
                        " of " + quoted(a.name) + " does not decode"));
    } else if (*a.number.value >= kLowest && *a.number.value <= 9999) {
      tables_->carried[slot(*a.number.value)] = true;
    }
    repeats->see(a);
    return true;
  });
  unread(b01, found);
}

// The commands and the menus: the records an entry may name, and the faults of a command.
void SetCheck::walk_named_records(const FindingSink& found) {
  Tables& t = *tables_;
  const MemberFile& b02 = set_->member(kB02);
  check_count(b02, found);
  if (b02.readable()) {
    for_each_command(*set_, [&](const CommandRecord& c) {
      command_faults(b02, c, t.carried, found);
      remember(c.record, c.name_field, &t.is_command, &t.command_names);
      return true;
    });
    unread(b02, found);
  }
  const MemberFile& b03 = set_->member(kB03);
  check_count(b03, found);
  if (!b03.readable()) return;
  for_each_menu(*set_, [&](const MenuRecord& m) {
    remember(m.record, m.name_field, &t.is_menu, &t.menu_names);
    return true;
  });
  unread(b03, found);
}

// Every entry names a data record of its kind's file by its name field, the entries stand
// in order, and every command and menu has exactly one entry.
void SetCheck::walk_index(const FindingSink& found) {
  const MemberFile& index = set_->member(kB05);
  check_count(index, found);
  if (!index.readable()) return;
  std::string previous;
  std::uint64_t previous_record = 0;
  for_each_entry(*set_, [&](const EntryRecord& e) {
    if (previous_record != 0 && std::string_view(e.name_field) < std::string_view(previous)) {
      found(finding("index-unsorted", &index, e.record,
                    entry_where(index, e) + " stands after " + name_text(previous) + " (record " +
                        std::to_string(previous_record) + "): the index is not sorted by name"));
    }
    previous.assign(e.name_field);
    previous_record = e.record;
    check_entry(e, found);
    return true;
  });
  unread(index, found);
  check_coverage(found);
}

// The fields of one entry, and the record it points at.
void SetCheck::check_entry(const EntryRecord& e, const FindingSink& found) {
  const MemberFile& index = set_->member(kB05);
  const auto where = [&] { return entry_where(index, e); };
  if (!e.kind.value) {
    found(finding("entry-kind", &index, e.record,
                  where() + ": kind " + quoted(e.kind.raw) + " does not decode"));
  }
  if (!e.source.value) {
    found(finding("entry-source", &index, e.record,
                  where() + ": source record " + quoted(e.source.raw) + " does not decode"));
  }
  if (!e.kind.value || !e.source.value) return;
  const int kind = *e.kind.value;
  const int source = *e.source.value;
  if (kind != kCommandEntry && kind != kMenuEntry) {
    found(finding(
        "entry-kind-unknown", &index, e.record,
        where() + ": kind " + std::to_string(kind) + " is neither 1 (command) nor 8 (menu)"));
    return;
  }
  Tables& t = *tables_;
  const bool command = kind == kCommandEntry;
  ++(command ? t.command_entries : t.menu_entries)[slot(source)];
  const MemberFile& target = set_->member(command ? kB02 : kB03);
  if (!target.readable()) return;
  const bool there = (command ? t.is_command : t.is_menu)[slot(source)];
  const std::string what = command ? "command" : "menu";
  if (!there) {
    found(finding("entry-target-missing", &index, e.record,
                  where() + " points at " + target.name + " record " + std::to_string(source) +
                      ", which holds no " + what));
    return;
  }
  const auto& name = (command ? t.command_names : t.menu_names)[slot(source)];
  const std::string_view name_field(name.data(), name.size());
  if (name_field != e.name_field) {
    found(finding("entry-name-mismatch", &index, e.record,
                  where() + " points at " + target.name + " record " + std::to_string(source) +
                      ", whose name field is " + name_text(name_field)));
  }
}

// Every command and menu with exactly one entry, counted by the walk of the index.
void SetCheck::check_coverage(const FindingSink& found) {
  const MemberFile& b02 = set_->member(kB02);
  const MemberFile& b03 = set_->member(kB03);
  const MemberFile& index = set_->member(kB05);
  const auto covered = [&](const MemberFile& file, std::uint64_t record, const char* what,
                           std::string_view name_field, const std::vector<int>& entries) {
    const int count = record <= 9999 ? entries[slot(static_cast<int>(record))] : 0;
    if (count == 1) return;
    found(finding(count == 0 ? "entry-missing" : "entries-repeated", &file, record,
                  at_record(file, record) + what + " " + name_text(name_field) + " has " +
                      (count == 0 ? "no index entry" : std::to_string(count) + " index entries") +
                      " in " + index.name));
  };
  if (b02.readable()) {
    for_each_command(*set_, [&](const CommandRecord& c) {
      covered(b02, c.record, "command", c.name_field, tables_->command_entries);
      return true;
    });
  }
  if (b03.readable()) {
    for_each_menu(*set_, [&](const MenuRecord& m) {
      covered(b03, m.record, "menu", m.name_field, tables_->menu_entries);
      return true;
    });
  }
}

CheckResult check_set(const std::string& base) {
  CheckResult result;
  SetCheck check(base);
  check.findings([&](const Finding& f) { result.findings.push_back(f.text); });
  check.notes([&](const Finding& f) { result.notes.push_back(f.text); });
  return result;
}

std::string finding_json(const Finding& f) {
  std::string out;
  JsonObject o(&out);
  o.string("kind", f.kind);
  if (f.file.empty()) {
    o.raw("file", "null");
  } else {
    o.string("file", f.file);
  }
  if (f.record == 0) {
    o.raw("record", "null");
  } else {
    o.integer("record", static_cast<long long>(f.record));
  }
  o.string("text", f.text);
  if (f.kind == "ambiguous") {
    std::string pair;
    JsonObject p(&pair);
    std::string first;
    ambiguous_side_json(&first, f.first_name, f.first_label);
    p.raw("first", first);
    if (f.second_name.empty()) {
      p.raw("second", "null");
    } else {
      std::string second;
      ambiguous_side_json(&second, f.second_name, f.second_label);
      p.raw("second", second);
    }
    p.close();
    o.raw("pair", pair);
  }
  o.close();
  return out;
}

}  // namespace kitprune::kitset
