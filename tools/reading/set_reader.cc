#include "reading/set_reader.h"

#include <algorithm>

#include "output/console_capture.h"
#include "output/text_escape.h"
#include "platform/platform.h"
#include "reading/set_description.h"
#include "records/fields.h"
#include "records/record_file.h"

namespace kitprune::kitset {
namespace {

// The application record marker of columns 1-2 of ".b01".
constexpr std::string_view kMarker = "#1";

// Application numbers are I4 fields: -999 to 9999.
constexpr int kLowestNumber = -999;
constexpr int kNumbers = 9999 - kLowestNumber + 1;

bool counted(int i) { return i == kB02 || i == kB03 || i == kB05; }

std::string status_reason(std::uint64_t k, int status) {
  return "record " + std::to_string(k) + " cannot be read (status " + std::to_string(status) + ")";
}

}  // namespace

namespace {

// Four columns of blanks and digits, the common case, read directly: blanks count for
// nothing, as in the record layer's decoding, and four digits cannot overflow. Anything
// else (a sign, another character) is left to that decoding.
std::optional<int> plain_digits(std::string_view raw, bool* plain) {
  int value = 0;
  for (const char c : raw) {
    if (c == ' ') continue;
    if (c < '0' || c > '9') {
      *plain = false;
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  *plain = true;
  return value;
}

}  // namespace

NumberField number_field(std::string_view record, int first) {
  static constexpr Layout layout("(I4)");
  NumberField field;
  field.raw = std::string(columns(record, first, 4));
  field.raw.resize(4, ' ');
  bool plain = false;
  field.value = plain_digits(field.raw, &plain);
  if (plain) return field;
  int value = 0;
  if (decode_fields(layout, field.raw, {&value}, OnFailure::give_status) == kDone)
    field.value = value;
  return field;
}

std::string_view columns(std::string_view record, int first, int width) {
  const std::size_t from = static_cast<std::size_t>(first - 1);
  if (from >= record.size()) return std::string_view();
  return record.substr(from, static_cast<std::size_t>(width));
}

std::string number_text(const NumberField& field) {
  return field.value ? std::to_string(*field.value) : quoted(field.raw);
}

ApplicationRecord application_of(std::uint64_t k, std::string_view r) {
  return {k, number_field(r, 3), columns(r, 7, 20), columns(r, 27, 56)};
}

CommandRecord command_of(std::uint64_t k, std::string_view r) {
  return {k,
          columns(r, 1, 16),
          number_field(r, 97),
          number_field(r, 105),
          columns(r, 97, 16),
          columns(r, 17, 80),
          columns(r, 113, 137)};
}

bool belongs_to_application(const CommandRecord& c) {
  return c.kind.value && (*c.kind.value == 25 || *c.kind.value == 26);
}

MenuRecord menu_of(std::uint64_t k, std::string_view r) {
  return {k, columns(r, 1, 16), columns(r, 17, 40)};
}

EntryRecord entry_of(std::uint64_t k, std::string_view r) {
  return {k, columns(r, 1, 16), number_field(r, 17), number_field(r, 21)};
}

std::uint64_t MemberFile::last_data_record() const {
  if (whole == 0) return 0;
  if (!header.count.value) return whole;
  return static_cast<std::uint64_t>(
      std::clamp<long long>(*header.count.value, 1, static_cast<long long>(whole)));
}

SetReader::SetReader(std::string base, int first_channel) : base_(std::move(base)) {
  for (int i = 0; i < 6; ++i) {
    MemberFile& m = members_[static_cast<std::size_t>(i)];
    m.extension = std::string(kSetExtensions[static_cast<std::size_t>(i)]);
    m.name = set_file_name(base_, m.extension);
    m.record_length = kSetRecordLengths[static_cast<std::size_t>(i)];
    FileInfo info;
    // A file that cannot even be looked at is there as far as anyone can tell, unread.
    if (const int error = directories().stat_path(m.name, true, &info); error != 0) {
      m.present = true;
      m.open_error = error_text(error);
      continue;
    }
    if (!info.exists()) continue;
    m.present = true;
    m.size = info.size;
    m.whole = info.size / static_cast<std::uint64_t>(m.record_length);
    // One reason for a file that cannot be opened: the record layer's, less the file's name
    // (the callers put it first), in place of its message and its reason both.
    bool opened = false;
    {
      ConsoleCapture capture(true);
      opened = open_record_file(m.name, first_channel + i, m.record_length, Opening::existing);
      if (!opened) m.open_error = capture.why();
    }
    if (!opened) {
      const std::string own = m.name + ": ";
      if (m.open_error.compare(0, own.size(), own) == 0) m.open_error.erase(0, own.size());
      if (m.open_error.empty()) m.open_error = "cannot be opened";
      continue;
    }
    m.channel = first_channel + i;
    // The size as the open file has it (the name may have changed in between).
    if (std::uint64_t size = 0; file_size_of(m.channel, &size)) {
      m.size = size;
      m.whole = m.size / static_cast<std::uint64_t>(m.record_length);
    }
    const int rest = static_cast<int>(m.size % static_cast<std::uint64_t>(m.record_length));
    if (rest > 0) {
      std::string cut(static_cast<std::size_t>(rest), ' ');
      const std::uint64_t k = m.whole + 1;
      if (const int status =
              read_record(m.channel, static_cast<int>(k), cut.data(), rest, OnFailure::give_status);
          status == kDone) {
        m.cut = cut;
      } else {
        m.open_error = status_reason(k, status);
      }
    }
    if (counted(i) && m.whole > 0 && m.open_error.empty()) {
      std::string header;
      if (read(i, 1, &header)) {
        m.header.present = true;
        m.header.count = number_field(header, 1);
      }
    }
  }
}

SetReader::~SetReader() {
  for (MemberFile& m : members_) {
    if (m.channel >= 0) close_record_file(m.channel, Disposition::keep, OnFailure::give_status);
    m.channel = -1;
  }
}

bool SetReader::read(int i, std::uint64_t k, std::string* record) {
  MemberFile& m = member(i);
  if (m.channel < 0 || !m.open_error.empty()) return false;
  record->resize(static_cast<std::size_t>(m.record_length));
  if (k < 1 || k > m.whole || k > static_cast<std::uint64_t>(INT32_MAX)) {
    m.open_error = status_reason(k, kNoRecord);
    return false;
  }
  const int status = read_record(m.channel, static_cast<int>(k), record->data(), m.record_length,
                                 OnFailure::give_status);
  if (status == kDone) return true;
  m.open_error = status_reason(k, status);
  return false;
}

bool SetReader::read_bytes(int i, std::uint64_t offset, char* destination, std::size_t n) {
  MemberFile& m = member(i);
  std::uint64_t size = 0;
  if (m.channel < 0 || !m.open_error.empty() || !file_size_of(m.channel, &size)) return false;
  if (offset + n > size) {
    m.open_error = "cannot be read at byte " + std::to_string(offset);
    return false;
  }
  if (const int error = read_file_bytes(m.channel, offset, destination, n); error != 0) {
    m.open_error = "cannot be read at byte " + std::to_string(offset) + ": " + error_text(error);
    return false;
  }
  return true;
}

const ApplicationRun& SetReader::application_run() {
  if (!run_) for_each_application(*this, [](const ApplicationRecord&) { return true; });
  if (!run_) run_ = ApplicationRun{};
  return *run_;
}

int SetReader::commands_of_application(int number) {
  if (!counted_) {
    counted_ = true;
    commands_per_number_.assign(kNumbers, 0);
    for_each_command(*this, [this](const CommandRecord& c) {
      if (belongs_to_application(c) && c.application.value) {
        const int at = *c.application.value - kLowestNumber;
        if (at >= 0 && at < kNumbers) ++commands_per_number_[static_cast<std::size_t>(at)];
      }
      return true;
    });
  }
  const int at = number - kLowestNumber;
  return at >= 0 && at < kNumbers ? commands_per_number_[static_cast<std::size_t>(at)] : 0;
}

void for_each_application(SetReader& set,
                          const std::function<bool(const ApplicationRecord&)>& visit) {
  const MemberFile& m = set.member(kB01);
  std::string record;
  ApplicationRun run;
  // (A record cut short can begin the run for kitprune, but its whole read fails at once,
  // so the run is then empty all the same: only whole records are looked at.)
  for (std::uint64_t k = 1; k <= m.whole; ++k) {
    if (!set.read(kB01, k, &record)) return;
    const bool marked = record.starts_with(kMarker);
    if (run.first == 0) {
      if (!marked) continue;
      run.first = k;
    } else if (!marked) {
      break;
    }
    run.last = k;
    if (!visit(application_of(k, record))) return;
  }
  set.run_ = run;
}

void for_each_command(SetReader& set, const std::function<bool(const CommandRecord&)>& visit) {
  const MemberFile& m = set.member(kB02);
  std::string record;
  for (std::uint64_t k = 2; k <= m.last_data_record(); ++k) {
    if (!set.read(kB02, k, &record) || !visit(command_of(k, record))) return;
  }
}

void for_each_menu(SetReader& set, const std::function<bool(const MenuRecord&)>& visit) {
  const MemberFile& m = set.member(kB03);
  std::string record;
  for (std::uint64_t k = 2; k <= m.last_data_record(); ++k) {
    if (!set.read(kB03, k, &record) || !visit(menu_of(k, record))) return;
  }
}

void for_each_entry(SetReader& set, const std::function<bool(const EntryRecord&)>& visit) {
  const MemberFile& m = set.member(kB05);
  std::string record;
  for (std::uint64_t k = 2; k <= m.last_data_record(); ++k) {
    if (!set.read(kB05, k, &record) || !visit(entry_of(k, record))) return;
  }
}

void for_each_stray(SetReader& set, const std::function<bool(const StrayRecord&)>& visit) {
  std::string record;
  for (int i = 0; i < 6; ++i) {
    const MemberFile& m = set.member(i);
    if (!m.readable()) continue;
    std::uint64_t from = m.whole + 1;  // the first record that is a stray
    std::uint64_t to = m.whole;
    ApplicationRun run;
    if (i == kB01) {
      run = set.application_run();
      from = 1;
    } else if (counted(i)) {
      from = m.last_data_record() + 1;
      if (from < 2) from = 2;
    }
    for (std::uint64_t k = from; k <= to && m.readable(); ++k) {
      if (i == kB01 && run.contains(k)) {
        k = run.last;
        continue;
      }
      if (!set.read(i, k, &record)) return;
      const std::string_view why = i != kB01                     ? "behind-count"
                                   : record.starts_with(kMarker) ? "behind-application-run"
                                                                 : "not-application";
      if (!visit({m.extension, k, why, record})) return;
    }
    if (m.cut && !visit({m.extension, m.whole + 1, "cut-short", *m.cut})) return;
  }
}

}  // namespace kitprune::kitset
