#include "set_description.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "text_escape.h"

namespace kitprune::kitset {
namespace {

constexpr std::size_t kNameLength = 15;
constexpr std::size_t kNameFieldLength = 16;

// A word is made of bare and quoted pieces written without blanks between them, so that
// "ED IT"/x and binding="AB  CD" are single words.
struct Piece {
  std::string text;
  bool quoted = false;
};

struct Word {
  std::vector<Piece> pieces;
  std::size_t start = 0;  // offset of the word in its line
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte string as it can be shown in an error line: as it stands, in quotes.
std::string shown(std::string_view text) { return quoted_bytes(text); }

// Decodes the quoted piece that starts at line[*pos] (the opening quote) and leaves *pos
// behind the closing quote.
bool decode_quoted(std::string_view line, std::size_t* pos, std::string* out, std::string* why) {
  std::size_t p = *pos + 1;
  while (p < line.size() && line[p] != '"') {
    if (line[p] != '\\') {
      *out += line[p++];
      continue;
    }
    if (p + 1 < line.size() && (line[p + 1] == '"' || line[p + 1] == '\\')) {
      *out += line[p + 1];
      p += 2;
    } else if (p + 3 < line.size() && line[p + 1] == 'x' && hex_value(line[p + 2]) >= 0 &&
               hex_value(line[p + 3]) >= 0) {
      *out += static_cast<char>(hex_value(line[p + 2]) * 16 + hex_value(line[p + 3]));
      p += 4;
    } else {
      *why = "bad escape in quotes (use \\xNN, \\\" or \\\\)";
      return false;
    }
  }
  if (p >= line.size()) {
    *why = "quote not closed";
    return false;
  }
  *pos = p + 1;
  return true;
}

// Splits the line into *words. The words and pieces already there are used again: one line
// after another, a description of many lines is split without making them anew.
bool split_words(std::string_view line, std::vector<Word>* words, std::string* why) {
  std::size_t p = 0;
  std::size_t count = 0;
  while (true) {
    while (p < line.size() && is_blank(line[p])) ++p;
    if (p == line.size()) break;
    if (count == words->size()) words->emplace_back();
    Word& word = (*words)[count++];
    word.start = p;
    std::size_t pieces = 0;
    while (p < line.size() && !is_blank(line[p])) {
      if (pieces == word.pieces.size()) word.pieces.emplace_back();
      Piece& piece = word.pieces[pieces++];
      piece.text.clear();
      piece.quoted = line[p] == '"';
      if (piece.quoted) {
        if (!decode_quoted(line, &p, &piece.text, why)) return false;
      } else {
        const std::size_t from = p;
        while (p < line.size() && !is_blank(line[p]) && line[p] != '"') ++p;
        piece.text.assign(line.substr(from, p - from));
      }
    }
    word.pieces.resize(pieces);
  }
  words->resize(count);
  return true;
}

// The text from `start` to the end of the line: literal, with quoted pieces decoded and
// the trailing blanks outside quotes dropped.
bool text_to_end(std::string_view line, std::size_t start, std::string* out, std::string* why) {
  out->clear();
  std::size_t keep = 0;
  std::size_t p = start;
  while (p < line.size()) {
    if (line[p] == '"') {
      if (!decode_quoted(line, &p, out, why)) return false;
      keep = out->size();
    } else {
      // A run up to the next quote in one piece.
      const std::size_t quote = std::min(line.find('"', p), line.size());
      const std::string_view run = line.substr(p, quote - p);
      out->append(run);
      if (const std::size_t last = run.find_last_not_of(" \t"); last != std::string_view::npos) {
        keep = out->size() - run.size() + last + 1;
      }
      p = quote;
    }
  }
  out->resize(keep);
  return true;
}

std::string joined(const Word& word) {
  std::string out;
  for (const Piece& piece : word.pieces) out += piece.text;
  return out;
}

bool starts_quoted(const Word& word) { return !word.pieces.empty() && word.pieces.front().quoted; }

// Splits the word at the first `c` that stands in a bare piece; false when there is none.
bool split_word(const Word& word, char c, Word* left, Word* right) {
  for (std::size_t i = 0; i < word.pieces.size(); ++i) {
    const Piece& piece = word.pieces[i];
    const std::size_t at = piece.quoted ? std::string::npos : piece.text.find(c);
    if (at == std::string::npos) continue;
    left->pieces.assign(word.pieces.begin(), word.pieces.begin() + static_cast<long>(i));
    left->pieces.push_back({piece.text.substr(0, at), false});
    right->pieces.assign(1, {piece.text.substr(at + 1), false});
    right->pieces.insert(right->pieces.end(), word.pieces.begin() + static_cast<long>(i) + 1,
                         word.pieces.end());
    return true;
  }
  return false;
}

// Value v right-aligned in w columns; w asterisks when it does not fit, as the system's
// own number fields show an overflow.
std::string encode_integer(long long v, std::size_t w) {
  std::string digits = std::to_string(v);
  if (digits.size() > w) return std::string(w, '*');
  return std::string(w - digits.size(), ' ') + digits;
}

bool parse_integer(std::string_view text, long long* value) {
  std::size_t p = 0;
  if (!text.empty() && text[0] == '-') p = 1;
  if (p == text.size() || text.size() - p > 9) return false;
  long long v = 0;
  for (; p < text.size(); ++p) {
    if (text[p] < '0' || text[p] > '9') return false;
    v = v * 10 + (text[p] - '0');
  }
  *value = text[0] == '-' ? -v : v;
  return true;
}

// A number field of 4 columns: an integer that fits, or a quoted text placed as it stands.
bool number_field(const Word& word, std::string_view what, std::string* field, std::string* why) {
  const std::string text = joined(word);
  if (starts_quoted(word)) {
    if (text.size() > 4) {
      *why = std::string(what) + " " + shown(text) + " is longer than 4 columns";
      return false;
    }
    *field = text + std::string(4 - text.size(), ' ');
    return true;
  }
  long long value = 0;
  if (!parse_integer(text, &value)) {
    *why = std::string(what) + " " + shown(text) + " is not a number";
    return false;
  }
  *field = encode_integer(value, 4);
  if (field->front() == '*') {
    *why = std::string(what) + " " + shown(text) + " does not fit in 4 columns";
    return false;
  }
  return true;
}

// The 16-character name field of NAME or NAME/V.
bool name_field(const Word& word, std::string* field, std::string* why) {
  Word name = word;
  Word variant;
  std::string variant_text = " ";
  if (split_word(word, '/', &name, &variant)) {
    variant_text = joined(variant);
    if (variant_text.size() != 1) {
      *why = "the variant after \"/\" must be one character, not " + shown(variant_text);
      return false;
    }
  }
  const std::string name_text = joined(name);
  if (name_text.size() > kNameLength) {
    *why = "name " + shown(name_text) + " is longer than 15 characters";
    return false;
  }
  *field = name_text + std::string(kNameLength - name_text.size(), ' ') + variant_text;
  return true;
}

// Places text at 1-based column `column` of record, within `width` columns.
bool place(std::string* record, std::size_t column, std::size_t width, std::string_view text,
           std::string_view what, std::string* why) {
  if (text.size() > width) {
    *why = std::string(what) + " " + shown(text) + " is longer than its " + std::to_string(width) +
           " columns";
    return false;
  }
  record->replace(column - 1, text.size(), text);
  return true;
}

// What the description has said so far about one file of the set.
struct Member {
  std::size_t records = 0;  // the records put, the header not counted
  int header_line = 0;
  std::string header;
  int count_line = 0;
  std::string count;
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

// The member named by a word, with a reason when it names none.
int member_of(const Word& word, std::string* why) {
  const std::string text = joined(word);
  const int member = set_member_index(text);
  if (member < 0) *why = shown(text) + " is not a file of a set (b01 to b06)";
  return member;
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
  bool add_application(std::string_view line, const std::vector<Word>& words, std::string* why);
  bool add_command(const std::vector<Word>& words, std::string* why);
  bool add_menu(std::string_view line, const std::vector<Word>& words, std::string* why);
  bool add_entry(const std::vector<Word>& words, std::string* why);
  bool add_raw(std::string_view line, const Word& extension_word, std::size_t text_start,
               std::string* why);
  bool add_setting(std::string_view kind, std::string_view line, const std::vector<Word>& words,
                   std::string* why);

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
  std::vector<Word> words_;  // the words of the line being read, kept for the next one
  std::string record_;       // the application record being made, kept for the next one
  std::string text_;         // its text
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
  std::vector<Word>& words = words_;
  if (!split_words(line, &words, why)) return false;
  if (words.empty() || (!starts_quoted(words[0]) && joined(words[0]).front() == '#')) {
    return true;
  }
  const std::string kind = joined(words[0]);
  if (kind == "app") return add_application(line, words, why);
  if (kind == "cmd") return add_command(words, why);
  if (kind == "menu") return add_menu(line, words, why);
  if (kind == "entry") return add_entry(words, why);
  if (kind == "raw") {
    if (words.size() < 2) {
      *why = "raw needs a file (b01 to b06) and a text";
      return false;
    }
    return add_raw(line, words[1], words.size() > 2 ? words[2].start : line.size(), why);
  }
  if (set_member_index(kind) >= 0) {
    return add_raw(line, words[0], words.size() > 1 ? words[1].start : line.size(), why);
  }
  if (kind == "header" || kind == "count" || kind == "cut" || kind == "missing") {
    return add_setting(kind, line, words, why);
  }
  *why = "unknown line " + shown(kind) +
         " (app, cmd, menu, entry, raw, b01..b06, header, count, cut, missing)";
  return false;
}

bool SetBuilder::Description::add_application(std::string_view line, const std::vector<Word>& words,
                                              std::string* why) {
  if (words.size() < 3) {
    *why = "app needs a number and a name";
    return false;
  }
  // The record and its text in strings kept from the line before: no allocation per line.
  std::string& record = record_;
  std::string& rest = text_;
  record.assign(static_cast<std::size_t>(kSetRecordLengths[0]), ' ');
  std::string number;
  if (!number_field(words[1], "application number", &number, why) ||
      !text_to_end(line, words.size() > 3 ? words[3].start : line.size(), &rest, why)) {
    return false;
  }
  record.replace(0, 2, "#1");
  record.replace(2, 4, number);
  if (!place(&record, 7, 20, joined(words[2]), "application name", why) ||
      !place(&record, 27, 56, rest, "application text", why)) {
    return false;
  }
  add(0, record);
  return true;
}

bool SetBuilder::Description::add_command(const std::vector<Word>& words, std::string* why) {
  if (words.size() < 3) {
    *why = "cmd needs a name and a kind";
    return false;
  }
  std::string record = blank_record(1);
  std::string field;
  if (!name_field(words[1], &field, why)) return false;
  record.replace(0, kNameFieldLength, field);

  // Words with "=" are settings; the others are the kind and the application number.
  std::vector<const Word*> numbers;
  std::map<std::string, std::string> settings;
  for (std::size_t i = 2; i < words.size(); ++i) {
    Word key;
    Word value;
    if (starts_quoted(words[i]) || !split_word(words[i], '=', &key, &value)) {
      numbers.push_back(&words[i]);
      continue;
    }
    const std::string name = joined(key);
    if (name != "text" && name != "binding" && name != "rest") {
      *why = "unknown cmd setting " + shown(name) + " (text=, binding=, rest=)";
      return false;
    }
    if (!settings.emplace(name, joined(value)).second) {
      *why = name + "= given twice";
      return false;
    }
  }
  if (numbers.empty() || numbers.size() > 2) {
    *why = "cmd needs a kind and at most an application number";
    return false;
  }
  std::string kind;
  std::string application = encode_integer(0, 4);
  if (!number_field(*numbers[0], "command kind", &kind, why) ||
      (numbers.size() == 2 &&
       !number_field(*numbers[1], "application number", &application, why))) {
    return false;
  }
  record.replace(96, 4, kind);
  record.replace(104, 4, application);
  const auto setting = [&settings](const char* name) {
    const auto found = settings.find(name);
    return found == settings.end() ? std::string() : found->second;
  };
  if (!place(&record, 17, 80, setting("text"), "command text", why) ||
      !place(&record, 113, 137, setting("rest"), "command rest", why)) {
    return false;
  }
  if (settings.count("binding") != 0) {
    std::string binding(16, ' ');
    if (!place(&binding, 1, 16, setting("binding"), "binding group", why)) return false;
    record.replace(96, 16, binding);
  }
  add(1, record);
  return true;
}

bool SetBuilder::Description::add_menu(std::string_view line, const std::vector<Word>& words,
                                       std::string* why) {
  if (words.size() < 2) {
    *why = "menu needs a name";
    return false;
  }
  std::string record = blank_record(2);
  std::string field;
  std::string rest;
  if (!name_field(words[1], &field, why) ||
      !text_to_end(line, words.size() > 2 ? words[2].start : line.size(), &rest, why) ||
      !place(&record, 17, 40, rest, "menu text", why)) {
    return false;
  }
  record.replace(0, kNameFieldLength, field);
  add(2, record);
  return true;
}

bool SetBuilder::Description::add_entry(const std::vector<Word>& words, std::string* why) {
  if (words.size() != 4) {
    *why = "entry needs a name, a kind and a record number";
    return false;
  }
  std::string field;
  std::string kind;
  std::string source;
  if (!name_field(words[1], &field, why) || !number_field(words[2], "entry kind", &kind, why) ||
      !number_field(words[3], "source record number", &source, why)) {
    return false;
  }
  given_index();
  add(4, field + kind + source);
  return true;
}

bool SetBuilder::Description::add_raw(std::string_view line, const Word& extension_word,
                                      std::size_t text_start, std::string* why) {
  const int member = member_of(extension_word, why);
  if (member < 0) return false;
  std::string record = blank_record(member);
  std::string text;
  if (!text_to_end(line, text_start, &text, why) ||
      !place(&record, 1, record.size(), text, "record", why)) {
    return false;
  }
  if (member == 4) given_index();
  add(member, record);
  return true;
}

bool SetBuilder::Description::add_setting(std::string_view kind, std::string_view line,
                                          const std::vector<Word>& words, std::string* why) {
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
    std::string record = blank_record(member);
    std::string text;
    if (!text_to_end(line, words.size() > 2 ? words[2].start : line.size(), &text, why) ||
        !place(&record, 1, record.size(), text, "header", why)) {
      return false;
    }
    m.header = record;
  } else if (kind == "count") {
    if (!number_field(words[2], "record count", &m.count, why)) return false;
  } else if (kind == "cut") {
    long long bytes = 0;
    if (!parse_integer(joined(words[2]), &bytes) || bytes < 0) {
      *why = "cut needs a number of bytes, not " + shown(joined(words[2]));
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
    record += encode_integer(entry.kind, 4);
    record += encode_integer(static_cast<long long>(entry.source), 4);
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
        header.replace(0, 4, encode_integer(static_cast<long long>(data_records(member)) + 1, 4));
      }
      if (m.count_line != 0) header.replace(0, 4, m.count);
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

int set_member_index(std::string_view extension) {
  for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
    if (kSetExtensions[i] == extension) return static_cast<int>(i);
  }
  return -1;
}

namespace {

std::size_t member_slot(std::string_view extension) {
  const int member = set_member_index(extension);
  if (member < 0) throw std::out_of_range("not a file of a set: " + std::string(extension));
  return static_cast<std::size_t>(member);
}

// The files of a set as bytes in memory.
class MemorySink : public SetSink {
 public:
  explicit MemorySink(SetFiles* files) : files_(files) {
    for (SetFile& file : files_->files) file = SetFile();
  }
  void put(int member, std::size_t k, std::string_view record) override {
    std::string& bytes = files_->files[static_cast<std::size_t>(member)].bytes;
    const std::size_t at = (k - 1) * record.size();
    if (at == bytes.size()) {
      bytes.append(record);
    } else {
      bytes.replace(at, record.size(), record);
    }
  }
  void end(int member, bool written, std::uint64_t size) override {
    SetFile& file = files_->files[static_cast<std::size_t>(member)];
    file.written = written;
    file.bytes.resize(static_cast<std::size_t>(size));
  }

 private:
  SetFiles* files_;
};

}  // namespace

SetFile& SetFiles::file(std::string_view extension) { return files[member_slot(extension)]; }

const SetFile& SetFiles::file(std::string_view extension) const {
  return files[member_slot(extension)];
}

bool build_set_files(std::string_view description, SetFiles* files, std::string* error) {
  MemorySink sink(files);
  SetBuilder builder(&sink);
  return builder.add(description, error) && builder.finish(error);
}

}  // namespace kitprune::kitset
