#include "reading/set_description.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "output/text_escape.h"
#include "reading/description_words.h"

namespace kitprune::kitset {
namespace {

using namespace description;

// What the description has said so far about one file of the set.
struct Member {
  std::size_t records = 0;  // the records put, the header not counted
  int header_line = 0;
  std::string header;
  int count_line = 0;
  NumberField count{};
  int cut_line = 0;
  std::size_t cut = 0;
  int missing_line = 0;
};

// An entry of the generated index: the name field of a command (kind 1) or menu (kind 8)
// record and the record's number in its file.
struct IndexEntry {
  std::array<char, kNameFieldLength> name;
  int kind;
  std::size_t source;
};

bool has_header(int member) { return member == 1 || member == 2 || member == 4; }

std::string blank_record(int member) {
  return std::string(static_cast<std::size_t>(kSetRecordLengths[member]), ' ');
}

}  // namespace

class SetBuilder::Description {
 public:
  explicit Description(SetSink* sink) : sink_(sink) {
    for (int member = 0; member < 6; ++member) {
      if (has_header(member)) sink_->put(member, 1, blank_record(member));
    }
  }

  // One line, without its line end; on a bad line "line N: " and the reason in *error.
  bool read_line(std::string_view line, std::string* error) {
    std::string why;
    if (add_line(line, &why)) return true;
    *error = "line " + std::to_string(line_number_) + ": " + why;
    return false;
  }

  bool finish(std::string* error);

 private:
  bool add_line(std::string_view line, std::string* why);
  bool add_application(std::string_view line, std::string* why);
  bool add_command(std::string* why);
  bool add_menu(std::string_view line, std::string* why);
  bool add_entry(std::string* why);
  bool add_raw(std::string_view line, const Word& extension_word, std::size_t text_word,
               std::string* why);
  bool add_setting(std::string_view kind, std::string_view line, std::string* why);

  // The text that runs from word i to the end of the line (as text_to_end gives it).
  bool text_from(std::string_view line, std::size_t i, std::string_view* text, std::string* why) {
    if (!words_.has_quotes()) {  // the line's own bytes, up to the end of its last word
      const std::size_t start = i < words().size() ? words()[i].start : words_.end();
      *text = line.substr(start, words_.end() - start);
      return true;
    }
    const std::size_t start = i < words().size() ? words()[i].start : line.size();
    if (!text_to_end(line, start, &text_, why)) return false;
    *text = text_;
    return true;
  }
  const std::vector<Word>& words() const { return words_.words(); }
  // record_ made blank for a record of the member.
  std::string& blank(int member) {
    record_.assign(static_cast<std::size_t>(kSetRecordLengths[member]), ' ');
    return record_;
  }
  // Puts the next record of the member's file.
  void add(int member, std::string_view record);
  // The description gives the index: what was gathered for a generated one is not needed.
  void given_index() {
    explicit_index_ = true;
    std::vector<IndexEntry>().swap(index_);
  }
  void put_generated_index();
  // The records of the member's file behind its header (where it has one).
  std::size_t data_records(int member) const {
    return member == 4 && !explicit_index_ ? index_.size() : members_[member].records;
  }

  SetSink* sink_;
  // The words of the line being read, the record being made and its text: kept from line
  // to line, so that a line allocates nothing.
  LineWords words_;
  std::string record_;
  std::string text_;
  CommandWords command_;
  std::array<Member, 6> members_;
  std::vector<IndexEntry> index_;  // the generated index, unsorted, until one is given
  bool explicit_index_ = false;
  int line_number_ = 0;
};

void SetBuilder::Description::add(int member, std::string_view record) {
  Member& m = members_[member];
  ++m.records;
  const std::size_t k = m.records + (has_header(member) ? 1 : 0);
  sink_->put(member, k, record);
  if (!explicit_index_ && (member == 1 || member == 2)) {
    IndexEntry entry;
    std::copy_n(record.begin(), kNameFieldLength, entry.name.begin());
    entry.kind = member == 1 ? 1 : 8;
    entry.source = k;
    index_.push_back(entry);
  }
}

bool SetBuilder::Description::add_line(std::string_view line, std::string* why) {
  ++line_number_;
  if (!words_.split(line, why)) return false;
  if (words().empty() || (!words()[0].starts_quoted && words()[0].text.front() == '#')) {
    return true;
  }
  const std::string_view kind = words()[0].text;
  if (kind == "app") return add_application(line, why);
  if (kind == "cmd") return add_command(why);
  if (kind == "menu") return add_menu(line, why);
  if (kind == "entry") return add_entry(why);
  if (kind == "raw") {
    if (words().size() < 2) {
      *why = "raw needs a file (b01 to b06) and a text";
      return false;
    }
    return add_raw(line, words()[1], 2, why);
  }
  if (set_member_index(kind) >= 0) return add_raw(line, words()[0], 1, why);
  if (kind == "header" || kind == "count" || kind == "cut" || kind == "missing") {
    return add_setting(kind, line, why);
  }
  *why = "unknown line " + shown(kind) +
         " (app, cmd, menu, entry, raw, b01..b06, header, count, cut, missing)";
  return false;
}

bool SetBuilder::Description::add_application(std::string_view line, std::string* why) {
  if (words().size() < 3) {
    *why = "app needs a number and a name";
    return false;
  }
  std::string& record = blank(0);
  NumberField number;
  std::string_view rest;
  if (!number_field(words()[1], "application number", &number, why) ||
      !text_from(line, 3, &rest, why)) {
    return false;
  }
  record[0] = '#';
  record[1] = '1';
  std::copy(number.begin(), number.end(), record.begin() + 2);
  if (!place(&record, 7, 20, words()[2].text, "application name", why) ||
      !place(&record, 27, 56, rest, "application text", why)) {
    return false;
  }
  add(0, record);
  return true;
}

bool SetBuilder::Description::add_command(std::string* why) {
  if (words().size() < 3) {
    *why = "cmd needs a name and a kind";
    return false;
  }
  std::string& record = blank(1);
  if (!name_field(words_, words()[1], record.data(), why)) return false;
  // Words with "=" are settings; the others are the kind and the application number.
  if (!command_words(words_, &command_, why)) return false;
  const std::vector<const Word*>& numbers = command_.numbers;
  if (numbers.empty() || numbers.size() > 2) {
    *why = "cmd needs a kind and at most an application number";
    return false;
  }
  NumberField kind;
  NumberField application = encode_integer(0);
  if (!number_field(*numbers[0], "command kind", &kind, why) ||
      (numbers.size() == 2 &&
       !number_field(*numbers[1], "application number", &application, why))) {
    return false;
  }
  std::copy(kind.begin(), kind.end(), record.begin() + 96);
  std::copy(application.begin(), application.end(), record.begin() + 104);
  const auto& [text, binding, rest] = command_.settings;
  if (!place(&record, 17, 80, text.value_or(""), "command text", why) ||
      !place(&record, 113, 137, rest.value_or(""), "command rest", why)) {
    return false;
  }
  if (binding) {
    // The binding group replaces columns 97-112 whole, kind and application number too.
    if (!place(&record, 97, 16, *binding, "binding group", why)) return false;
    std::fill(record.begin() + 96 + static_cast<long>(binding->size()), record.begin() + 112, ' ');
  }
  add(1, record);
  return true;
}

bool SetBuilder::Description::add_menu(std::string_view line, std::string* why) {
  if (words().size() < 2) {
    *why = "menu needs a name";
    return false;
  }
  std::string& record = blank(2);
  std::string_view rest;
  if (!name_field(words_, words()[1], record.data(), why) || !text_from(line, 2, &rest, why) ||
      !place(&record, 17, 40, rest, "menu text", why)) {
    return false;
  }
  add(2, record);
  return true;
}

bool SetBuilder::Description::add_entry(std::string* why) {
  if (words().size() != 4) {
    *why = "entry needs a name, a kind and a record number";
    return false;
  }
  std::string& record = blank(4);
  NumberField kind;
  NumberField source;
  if (!name_field(words_, words()[1], record.data(), why) ||
      !number_field(words()[2], "entry kind", &kind, why) ||
      !number_field(words()[3], "source record number", &source, why)) {
    return false;
  }
  std::copy(kind.begin(), kind.end(), record.begin() + kNameFieldLength);
  std::copy(source.begin(), source.end(), record.begin() + kNameFieldLength + kind.size());
  given_index();
  add(4, record);
  return true;
}

bool SetBuilder::Description::add_raw(std::string_view line, const Word& extension_word,
                                      std::size_t text_word, std::string* why) {
  const int member = member_of(extension_word, why);
  if (member < 0) return false;
  std::string& record = blank(member);
  std::string_view text;
  if (!text_from(line, text_word, &text, why) ||
      !place(&record, 1, record.size(), text, "record", why)) {
    return false;
  }
  if (member == 4) given_index();
  add(member, record);
  return true;
}

bool SetBuilder::Description::add_setting(std::string_view kind, std::string_view line,
                                          std::string* why) {
  const std::vector<Word>& words = this->words();
  const std::string name(kind);
  if (words.size() < 2) {
    *why = name + " needs a file (b01 to b06)";
    return false;
  }
  const int member = member_of(words[1], why);
  if (member < 0) return false;
  Member& m = members_[member];
  const std::string extension(kSetExtensions[member]);
  int* given = kind == "header"  ? &m.header_line
               : kind == "count" ? &m.count_line
               : kind == "cut"   ? &m.cut_line
                                 : &m.missing_line;
  if (*given != 0) {
    *why =
        name + " for " + extension + " given twice (first on line " + std::to_string(*given) + ")";
    return false;
  }
  if ((kind == "header" || kind == "count") && !has_header(member)) {
    *why = extension + " has no header record";
    return false;
  }
  const bool takes_value = kind == "count" || kind == "cut";
  if ((kind == "missing" && words.size() != 2) || (takes_value && words.size() != 3)) {
    *why = takes_value ? name + " needs a file and a number" : name + " takes a file only";
    return false;
  }
  if (kind == "header") {
    std::string& record = blank(member);
    std::string_view text;
    if (!text_from(line, 2, &text, why) || !place(&record, 1, record.size(), text, "header", why)) {
      return false;
    }
    m.header = record;
  } else if (kind == "count") {
    if (!number_field(words[2], "record count", &m.count, why)) return false;
  } else if (kind == "cut") {
    long long bytes = 0;
    if (!parse_integer(words[2].text, &bytes) || bytes < 0) {
      *why = "cut needs a number of bytes, not " + shown(words[2].text);
      return false;
    }
    m.cut = static_cast<std::size_t>(bytes);
  }
  *given = line_number_;
  return true;
}

void SetBuilder::Description::put_generated_index() {
  // By name field as unsigned bytes; equal names keep the commands first, each file's in the
  // order of their records.
  std::sort(index_.begin(), index_.end(), [](const IndexEntry& a, const IndexEntry& b) {
    const int order = std::memcmp(a.name.data(), b.name.data(), kNameFieldLength);
    if (order != 0) return order < 0;
    return a.kind != b.kind ? a.kind < b.kind : a.source < b.source;
  });
  std::string record;
  for (std::size_t i = 0; i < index_.size(); ++i) {
    const IndexEntry& entry = index_[i];
    record.assign(entry.name.data(), kNameFieldLength);
    record += view(encode_integer(entry.kind));
    record += view(encode_integer(static_cast<long long>(entry.source)));
    sink_->put(4, i + 2, record);
  }
}

bool SetBuilder::Description::finish(std::string* error) {
  // The sizes first: a cut longer than its file fails before any file is complete.
  std::array<std::uint64_t, 6> sizes{};
  for (int member = 0; member < 6; ++member) {
    const Member& m = members_[member];
    const std::size_t records = data_records(member) + (has_header(member) ? 1 : 0);
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(records) * static_cast<std::uint64_t>(kSetRecordLengths[member]);
    if (m.cut > bytes) {
      *error = "line " + std::to_string(m.cut_line) + ": cut " +
               std::string(kSetExtensions[member]) + " " + std::to_string(m.cut) +
               ": the file holds only " + std::to_string(bytes) + " bytes";
      return false;
    }
    sizes[member] = bytes - m.cut;
  }
  if (!explicit_index_) put_generated_index();
  for (int member = 0; member < 6; ++member) {
    const Member& m = members_[member];
    if (has_header(member)) {
      std::string header = m.header_line != 0 ? m.header : blank_record(member);
      if (m.header_line == 0) {
        header.replace(0, 4,
                       view(encode_integer(static_cast<long long>(data_records(member)) + 1)));
      }
      if (m.count_line != 0) header.replace(0, 4, view(m.count));
      sink_->put(member, 1, header);
    }
    sink_->end(member, m.missing_line == 0, sizes[member]);
  }
  return true;
}

SetBuilder::SetBuilder(SetSink* sink) : description_(std::make_unique<Description>(sink)) {}

SetBuilder::~SetBuilder() = default;

bool SetBuilder::add(std::string_view bytes, std::string* error) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return true;
    }
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!description_->read_line(line, error)) return false;
    partial_.clear();
  }
  return true;
}

bool SetBuilder::finish(std::string* error) {
  if (!partial_.empty()) {
    std::string_view line = partial_;
    if (line.back() == '\r') line.remove_suffix(1);
    if (!description_->read_line(line, error)) return false;
    partial_.clear();
  }
  return description_->finish(error);
}

}  // namespace kitprune::kitset
