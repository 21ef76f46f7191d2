#include "set_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "records/fields.h"
#include "records/forwarding_platform.h"
#include "records/platform.h"
#include "records/record_file.h"
#include "run/console.h"
#include "set_description.h"

namespace kitprune::kitset {
namespace {

constexpr int kReadChannel = kPrincipalChannel;

// The application record marker of columns 1-2 of ".b01".
constexpr std::string_view kMarker = "#1";

// Bytes first..first+width-1 (1-based) of a record, blank-padded when it is shorter.
std::string columns(const std::string& record, int first, int width) {
  std::string part(static_cast<std::size_t>(width), ' ');
  const std::size_t from = static_cast<std::size_t>(first - 1);
  if (from < record.size()) {
    const std::size_t n = std::min(part.size(), record.size() - from);
    part.replace(0, n, record, from, n);
  }
  return part;
}

// Decodes an I4 field as kitprune does, asking for a status so that nothing stops.
NumberField number_field(const std::string& record, int first) {
  static const Layout layout("(I4)");
  NumberField field;
  field.raw = columns(record, first, 4);
  int value = 0;
  if (decode_fields(layout, field.raw, {&value}, Want::status) == kDone) field.value = value;
  return field;
}

// Reads one member: the whole records, then the bytes of a last record cut short.
void read_member(MemberImage* member, bool records) {
  FileInfo info;
  if (platform().stat_path(member->name, true, &info) != 0 || !info.exists()) return;
  member->present = true;
  member->size = info.size;
  member->device = info.device;
  member->inode = info.inode;
  if (!records) return;
  member->read = true;
  ConsoleCapture capture;
  if (!open_record_file(member->name, kReadChannel, member->record_length, 0)) {
    member->open_error = capture.text();
    if (member->open_error.empty()) member->open_error = "cannot be opened";
    return;
  }
  const std::uint64_t length = static_cast<std::uint64_t>(member->record_length);
  const std::uint64_t whole = member->size / length;
  const int rest = static_cast<int>(member->size % length);
  std::string record(static_cast<std::size_t>(member->record_length), ' ');
  for (std::uint64_t k = 1; k <= whole; ++k) {
    const int status = read_record(kReadChannel, static_cast<int>(k), record.data(),
                                   member->record_length, Want::status);
    if (status != kDone) {
      member->open_error =
          "record " + std::to_string(k) + " cannot be read (status " + std::to_string(status) + ")";
      break;
    }
    member->records.push_back(record);
  }
  if (rest > 0 && member->open_error.empty()) {
    std::string cut(static_cast<std::size_t>(rest), ' ');
    if (read_record(kReadChannel, static_cast<int>(whole + 1), cut.data(), rest, Want::status) ==
        kDone) {
      member->cut = cut;
    }
  }
  close_record_file(kReadChannel, Disposition::keep, Want::status);
}

// Records 2 to the record count, as far as the file holds them, go to `data`; records
// behind the count and a record cut short are strays.
template <typename Record, typename Decode>
void view_counted(const MemberImage& member, HeaderCount* header, std::vector<Record>* data,
                  std::vector<StrayRecord>* strays, Decode decode) {
  const int whole = static_cast<int>(member.records.size());
  int last = whole;
  if (whole > 0) {
    header->present = true;
    header->count = number_field(member.records[0], 1);
    if (header->count.value) last = std::clamp(*header->count.value, 1, whole);
  }
  for (int k = 2; k <= whole; ++k) {
    const std::string& record = member.records[static_cast<std::size_t>(k - 1)];
    if (k <= last) {
      data->push_back(decode(k, record));
    } else {
      strays->push_back({member.extension, k, "behind-count", record});
    }
  }
}

void view_applications(const MemberImage& member, SetView* view) {
  const int whole = static_cast<int>(member.records.size());
  // The run starts at the first whole record that begins with the marker and ends before
  // the first record after it that lacks it. (A record cut short can begin the run for
  // kitprune, but its whole read fails at once, so the run is then empty all the same.)
  int start = 0;
  for (int k = 1; k <= whole && start == 0; ++k) {
    if (member.records[static_cast<std::size_t>(k - 1)].starts_with(kMarker)) start = k;
  }
  int end = start == 0 ? 0 : start;
  while (end >= 1 && end < whole &&
         member.records[static_cast<std::size_t>(end)].starts_with(kMarker)) {
    ++end;
  }
  for (int k = 1; k <= whole; ++k) {
    const std::string& record = member.records[static_cast<std::size_t>(k - 1)];
    if (start != 0 && k >= start && k <= end) {
      view->applications.push_back(
          {k, number_field(record, 3), columns(record, 7, 20), columns(record, 27, 56)});
    } else {
      view->strays.push_back(
          {member.extension, k,
           record.starts_with(kMarker) ? "behind-application-run" : "not-application", record});
    }
  }
}

}  // namespace

// Forwards every call to the platform that was in place, except the console output.
class ConsoleCapture::Forwarder : public ForwardingPlatform {
 public:
  explicit Forwarder(Platform* base) : ForwardingPlatform(base) {}
  std::string output;

  int write_console(const char* data, std::size_t n) override {
    output.append(data, n);
    return 0;
  }
  // Not a terminal: the console then keeps whole blocks until it is flushed.
  bool console_output_is_terminal() override { return false; }
  // The process ends while capturing (an error stop): what was kept is its message.
  [[noreturn]] void exit_process(int status) override {
    flush_console();
    base()->write_console(output.data(), output.size());
    output.clear();
    ForwardingPlatform::exit_process(status);
  }
};

ConsoleCapture::ConsoleCapture() : previous_(&platform()) {
  // What was shown before belongs to the real console.
  flush_console();
  forwarder_ = std::make_unique<Forwarder>(previous_);
  set_platform(forwarder_.get());
}

ConsoleCapture::~ConsoleCapture() {
  flush_console();
  set_platform(previous_);
}

std::vector<std::string> ConsoleCapture::lines() {
  flush_console();
  std::vector<std::string> lines;
  const std::string& out = forwarder_->output;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find("\r\n", at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::string ConsoleCapture::text() {
  std::string joined;
  for (const std::string& line : lines()) joined += (joined.empty() ? "" : "; ") + line;
  return joined;
}

const MemberImage& SetImage::member(std::string_view extension) const {
  const int i = set_member_index(extension);
  if (i < 0) throw std::out_of_range("no member " + std::string(extension));
  return members[static_cast<std::size_t>(i)];
}

SetImage read_set(const std::string& base, bool copied_files) {
  SetImage image;
  image.base = base;
  for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
    MemberImage& member = image.members[i];
    member.extension = kSetExtensions[i];
    member.name = set_file_name(base, member.extension);
    member.record_length = kSetRecordLengths[i];
    read_member(&member, copied_files || (member.extension != "b04" && member.extension != "b06"));
  }
  return image;
}

SetView view_set(const SetImage& image) {
  SetView view;
  view_applications(image.member("b01"), &view);
  view_counted(image.member("b02"), &view.command_count, &view.commands, &view.strays,
               [](int k, const std::string& r) {
                 return CommandRecord{k,
                                      columns(r, 1, 16),
                                      number_field(r, 97),
                                      number_field(r, 105),
                                      columns(r, 97, 16),
                                      columns(r, 17, 80),
                                      columns(r, 113, 137)};
               });
  view_counted(image.member("b03"), &view.menu_count, &view.menus, &view.strays,
               [](int k, const std::string& r) {
                 return MenuRecord{k, columns(r, 1, 16), columns(r, 17, 40)};
               });
  view_counted(image.member("b05"), &view.entry_count, &view.entries, &view.strays,
               [](int k, const std::string& r) {
                 return EntryRecord{k, columns(r, 1, 16), number_field(r, 17), number_field(r, 21)};
               });
  for (const MemberImage& member : image.members) {
    if (member.cut) {
      view.strays.push_back({member.extension, static_cast<int>(member.records.size()) + 1,
                             "cut-short", *member.cut});
    }
  }
  // Strays in file order, then record order, whatever their kind.
  std::stable_sort(
      view.strays.begin(), view.strays.end(), [](const StrayRecord& a, const StrayRecord& b) {
        return a.extension != b.extension ? a.extension < b.extension : a.record < b.record;
      });
  return view;
}

std::string record_columns(const std::string& record, int first, int width) {
  return columns(record, first, width);
}

NumberField record_number_field(const std::string& record, int first) {
  return number_field(record, first);
}

std::string number_text(const NumberField& field) {
  return field.value ? std::to_string(*field.value) : quoted(field.raw);
}

int commands_of_application(const SetView& view, int number) {
  return static_cast<int>(
      std::count_if(view.commands.begin(), view.commands.end(), [number](const auto& c) {
        return c.kind.value && (*c.kind.value == 25 || *c.kind.value == 26) &&
               c.application.value == number;
      }));
}

std::string quoted(std::string_view text) {
  const std::size_t end = text.find_last_not_of(' ');
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 32 || byte > 126) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string> dump_lines(const SetImage& image) {
  const SetView view = view_set(image);
  std::vector<std::string> lines;
  lines.push_back("set base=" + quoted(image.base));
  const auto count_text = [](const HeaderCount& h) {
    return h.present ? number_text(h.count) : std::string("none");
  };
  for (const MemberImage& m : image.members) {
    std::string line = "file " + m.extension + " name=" + quoted(m.name);
    if (!m.present) {
      lines.push_back(line + " missing");
      continue;
    }
    line += " bytes=" + std::to_string(m.size) + " records=" + std::to_string(m.records.size());
    if (m.extension == "b02") line += " count=" + count_text(view.command_count);
    if (m.extension == "b03") line += " count=" + count_text(view.menu_count);
    if (m.extension == "b05") line += " count=" + count_text(view.entry_count);
    if (m.cut) line += " cut=" + std::to_string(m.cut->size());
    lines.push_back(line);
  }
  for (const ApplicationRecord& a : view.applications) {
    lines.push_back(
        "app record=" + std::to_string(a.record) + " number=" + number_text(a.number) +
        " name=" + quoted(a.name) + " text=" + quoted(a.text) + " commands=" +
        std::to_string(a.number.value ? commands_of_application(view, *a.number.value) : 0));
  }
  for (const CommandRecord& c : view.commands) {
    lines.push_back("cmd record=" + std::to_string(c.record) +
                    " name=" + quoted(c.name_field.substr(0, 15)) +
                    " variant=" + quoted(c.name_field.substr(15)) + " kind=" + number_text(c.kind) +
                    " app=" + number_text(c.application) + " binding=" + quoted(c.binding));
  }
  for (const MenuRecord& m : view.menus) {
    lines.push_back("menu record=" + std::to_string(m.record) +
                    " name=" + quoted(m.name_field.substr(0, 15)) +
                    " variant=" + quoted(m.name_field.substr(15)) + " text=" + quoted(m.text));
  }
  for (const EntryRecord& e : view.entries) {
    lines.push_back("entry record=" + std::to_string(e.record) +
                    " name=" + quoted(e.name_field.substr(0, 15)) +
                    " variant=" + quoted(e.name_field.substr(15)) + " kind=" + number_text(e.kind) +
                    " source=" + number_text(e.source));
  }
  for (const StrayRecord& s : view.strays) {
    lines.push_back("stray " + s.extension + " record=" + std::to_string(s.record) +
                    " why=" + s.why + " bytes=" + quoted(s.bytes));
  }
  return lines;
}

}  // namespace kitprune::kitset
