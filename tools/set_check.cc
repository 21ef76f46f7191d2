#include "set_check.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "expressions/ambiguity.h"
#include "expressions/index_file.h"
#include "expressions/index_sort.h"
#include "expressions/index_stage.h"
#include "records/record_file.h"
#include "run/process_state.h"

namespace kitprune::kitset {
namespace {

constexpr int kCommandsChannel = kPrincipalChannel;
constexpr int kMenusChannel = kOutputChannel;
constexpr int kRebuiltIndexChannel = kIndexChannel;

std::string at_record(const MemberImage& member, int record) {
  return member.name + ": record " + std::to_string(record) + ": ";
}

bool readable(const MemberImage& member) { return member.present && member.open_error.empty(); }

// The name field as one quoted text, variant character included.
std::string name_text(const std::string& name_field) { return quoted(name_field); }

void check_sizes(const SetImage& image, CheckResult* result) {
  for (const MemberImage& m : image.members) {
    if (!m.present) {
      result->findings.push_back(m.name + ": missing");
    } else if (!m.open_error.empty()) {
      result->findings.push_back(m.name + ": cannot be read: " + m.open_error);
    } else if (m.cut) {
      result->findings.push_back(m.name + ": " + std::to_string(m.size) +
                                 " bytes is no whole number of " + std::to_string(m.record_length) +
                                 "-byte records: the last record has " +
                                 std::to_string(m.cut->size()) + " bytes");
    }
  }
}

// The record count against the records the file holds.
void check_count(const MemberImage& m, const HeaderCount& header, CheckResult* result) {
  if (!readable(m)) return;
  const int whole = static_cast<int>(m.records.size());
  if (!header.present) {
    result->findings.push_back(m.name + ": no header record");
  } else if (!header.count.value) {
    result->findings.push_back(at_record(m, 1) + "record count " + quoted(header.count.raw) +
                               " does not decode");
  } else if (*header.count.value < 1) {
    result->findings.push_back(at_record(m, 1) + "record count " +
                               std::to_string(*header.count.value) + " is below 1");
  } else if (*header.count.value != whole) {
    result->findings.push_back(at_record(m, 1) + "record count " +
                               std::to_string(*header.count.value) + " but the file holds " +
                               std::to_string(whole) + " whole records");
  }
}

void check_applications(const MemberImage& m, const SetView& view, CheckResult* result) {
  if (!readable(m)) return;
  if (view.applications.empty()) {
    result->notes.push_back("note: " + m.name + ": no application record");
  }
  for (const ApplicationRecord& a : view.applications) {
    if (!a.number.value) {
      result->findings.push_back(at_record(m, a.record) + "application number " +
                                 quoted(a.number.raw) + " of " + quoted(a.name) +
                                 " does not decode");
    } else if (*a.number.value == 0) {
      result->notes.push_back("note: " + at_record(m, a.record) + "application " + quoted(a.name) +
                              " has the number 0: kitprune never removes it");
    }
  }
  for (const StrayRecord& s : view.strays) {
    if (s.extension != "b01") continue;
    if (s.why == "not-application") {
      result->notes.push_back("note: " + at_record(m, s.record) +
                              "not an application record: kept as it is");
    } else if (s.why == "behind-application-run") {
      result->notes.push_back("note: " + at_record(m, s.record) +
                              "application record behind the application run: kitprune "
                              "neither lists nor removes it");
    }
  }
}

void check_commands(const MemberImage& m, const SetView& view, CheckResult* result) {
  if (!readable(m)) return;
  std::set<int> carried;
  for (const ApplicationRecord& a : view.applications) {
    if (a.number.value) carried.insert(*a.number.value);
  }
  for (const CommandRecord& c : view.commands) {
    const std::string where = at_record(m, c.record) + "command " + name_text(c.name_field);
    if (!c.kind.value) {
      result->findings.push_back(where + ": kind " + quoted(c.kind.raw) + " does not decode");
    }
    if (!c.application.value) {
      result->findings.push_back(where + ": application number " + quoted(c.application.raw) +
                                 " does not decode");
    }
    if (c.kind.value && (*c.kind.value == 25 || *c.kind.value == 26) && c.application.value &&
        !carried.contains(*c.application.value)) {
      result->findings.push_back(where + " of kind " + std::to_string(*c.kind.value) +
                                 " belongs to application " + std::to_string(*c.application.value) +
                                 ", which no application record carries");
    }
  }
}

// Every entry names a data record of its kind's file by its name field, the entries stand
// in order, and every command and menu has exactly one entry.
void check_index(const SetImage& image, const SetView& view, CheckResult* result) {
  const MemberImage& index = image.member("b05");
  if (!readable(index)) return;
  const MemberImage& b02 = image.member("b02");
  const MemberImage& b03 = image.member("b03");
  std::map<int, const CommandRecord*> commands;
  for (const CommandRecord& c : view.commands) commands[c.record] = &c;
  std::map<int, const MenuRecord*> menus;
  for (const MenuRecord& menu : view.menus) menus[menu.record] = &menu;
  std::map<std::pair<int, int>, int> entries_of;  // (kind, source) -> entries

  const EntryRecord* previous = nullptr;
  for (const EntryRecord& e : view.entries) {
    const std::string where = at_record(index, e.record) + "entry " + name_text(e.name_field);
    if (previous != nullptr && e.name_field < previous->name_field) {
      result->findings.push_back(where + " stands after " + name_text(previous->name_field) +
                                 " (record " + std::to_string(previous->record) +
                                 "): the index is not sorted by name");
    }
    previous = &e;
    if (!e.kind.value) {
      result->findings.push_back(where + ": kind " + quoted(e.kind.raw) + " does not decode");
    }
    if (!e.source.value) {
      result->findings.push_back(where + ": source record " + quoted(e.source.raw) +
                                 " does not decode");
    }
    if (!e.kind.value || !e.source.value) continue;
    const int kind = *e.kind.value;
    const int source = *e.source.value;
    if (kind != kCommandEntry && kind != kMenuEntry) {
      result->findings.push_back(where + ": kind " + std::to_string(kind) +
                                 " is neither 1 (command) nor 8 (menu)");
      continue;
    }
    ++entries_of[{kind, source}];
    const MemberImage& target = kind == kCommandEntry ? b02 : b03;
    if (!readable(target)) continue;
    const std::string* name = nullptr;
    if (kind == kCommandEntry && commands.contains(source)) name = &commands[source]->name_field;
    if (kind == kMenuEntry && menus.contains(source)) name = &menus[source]->name_field;
    const std::string what = kind == kCommandEntry ? "command" : "menu";
    if (name == nullptr) {
      result->findings.push_back(where + " points at " + target.name + " record " +
                                 std::to_string(source) + ", which holds no " + what);
    } else if (*name != e.name_field) {
      result->findings.push_back(where + " points at " + target.name + " record " +
                                 std::to_string(source) + ", whose name field is " +
                                 name_text(*name));
    }
  }
  const auto check_covered = [&](const MemberImage& file, int kind, int record,
                                 const std::string& what, const std::string& name_field) {
    const auto found = entries_of.find({kind, record});
    const int n = found == entries_of.end() ? 0 : found->second;
    if (n == 1) return;
    result->findings.push_back(
        at_record(file, record) + what + " " + name_text(name_field) + " has " +
        (n == 0 ? "no index entry" : std::to_string(n) + " index entries") + " in " + index.name);
  };
  if (readable(b02)) {
    for (const CommandRecord& c : view.commands) {
      check_covered(b02, kCommandEntry, c.record, "command", c.name_field);
    }
  }
  if (readable(b03)) {
    for (const MenuRecord& menu : view.menus) {
      check_covered(b03, kMenuEntry, menu.record, "menu", menu.name_field);
    }
  }
}

// The record count of a file that kitprune can take as it stands: it decodes and the file
// holds every record it counts. 0 when it cannot.
int usable_count(const MemberImage& m, const HeaderCount& header) {
  if (!readable(m) || !header.present || !header.count.value) return 0;
  const int count = *header.count.value;
  if (count > static_cast<int>(m.records.size())) return 0;
  return std::max(count, 1);
}

// Turns kitprune's report, two lines per pair, each a 16-column name field and a label,
// into one note per pair.
void add_report_notes(const std::vector<std::string>& lines, CheckResult* result) {
  std::vector<std::string> halves;
  for (const std::string& line : lines) {
    if (line == "Ambiguous expressions:") continue;
    const std::string name = line.substr(0, std::min<std::size_t>(line.size(), 16));
    const std::string label = line.size() > 16 ? line.substr(16) : "";
    halves.push_back(name_text(name) + " " + label);
  }
  for (std::size_t i = 0; i + 1 < halves.size(); i += 2) {
    result->notes.push_back("note: ambiguous: " + halves[i] + " and " + halves[i + 1]);
  }
  if (halves.size() % 2 != 0) {
    result->notes.push_back("note: ambiguous: " + halves.back());
  }
}

// kitprune's own rebuild of the index (fill, sort, check) in a scratch file, with its
// console report caught.
void check_ambiguity(const SetImage& image, const SetView& view, CheckResult* result) {
  const MemberImage& b02 = image.member("b02");
  const MemberImage& b03 = image.member("b03");
  const int commands = usable_count(b02, view.command_count);
  const int menus = usable_count(b03, view.menu_count);
  if (commands == 0 || menus == 0) {
    result->notes.push_back(
        "note: ambiguous expressions not checked: kitprune cannot read the commands and menus "
        "as they stand");
    return;
  }
  const int index_records = 1 + (commands - 1) + (menus - 1);
  if (index_records > kIndexTableSlots) {
    result->notes.push_back("note: ambiguous expressions not checked: the index would hold " +
                            std::to_string(index_records) + " records, more than the " +
                            std::to_string(kIndexTableSlots) + " kitprune sorts");
    return;
  }
  ConsoleCapture capture;
  bool opened = open_record_file(b02.name, kCommandsChannel, kB02Length, 0);
  opened = opened && open_record_file(b03.name, kMenusChannel, kB03Length, 0);
  opened = opened && create_scratch_file(kRebuiltIndexChannel, kB05Length);
  if (opened) {
    // The report's heading comes once per rebuild, as in a run.
    process_state().ambiguity_heading_shown = false;
    rebuild_expression_index(kRebuiltIndexChannel, kCommandsChannel, kMenusChannel);
  }
  close_record_file(kRebuiltIndexChannel, Disposition::remove, Want::status);
  close_record_file(kMenusChannel, Disposition::keep, Want::status);
  close_record_file(kCommandsChannel, Disposition::keep, Want::status);
  if (!opened) {
    result->notes.push_back("note: ambiguous expressions not checked: " + capture.text());
    return;
  }
  add_report_notes(capture.lines(), result);
}

}  // namespace

CheckResult check_image(const SetImage& image) {
  CheckResult result;
  if (std::none_of(image.members.begin(), image.members.end(),
                   [](const MemberImage& m) { return m.present; })) {
    result.findings.push_back(image.base + ": no file of the set exists (" +
                              image.members.front().name + " to " + image.members.back().name +
                              ")");
    return result;
  }
  const SetView view = view_set(image);
  check_sizes(image, &result);
  check_applications(image.member("b01"), view, &result);
  check_count(image.member("b02"), view.command_count, &result);
  check_commands(image.member("b02"), view, &result);
  check_count(image.member("b03"), view.menu_count, &result);
  check_count(image.member("b05"), view.entry_count, &result);
  check_index(image, view, &result);
  check_ambiguity(image, view, &result);
  return result;
}

CheckResult check_set(const std::string& base) { return check_image(read_set(base)); }

}  // namespace kitprune::kitset
