#include "set_description.h"

#include <algorithm>
#include <cstddef>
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

bool split_words(std::string_view line, std::vector<Word>* words, std::string* why) {
  std::size_t p = 0;
  while (true) {
    while (p < line.size() && is_blank(line[p])) ++p;
    if (p == line.size()) return true;
    Word word;
    word.start = p;
    while (p < line.size() && !is_blank(line[p])) {
      Piece piece;
      if (line[p] == '"') {
        piece.quoted = true;
        if (!decode_quoted(line, &p, &piece.text, why)) return false;
      } else {
        while (p < line.size() && !is_blank(line[p]) && line[p] != '"') piece.text += line[p++];
      }
      word.pieces.push_back(std::move(piece));
    }
    words->push_back(std::move(word));
  }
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
      *out += line[p];
      if (!is_blank(line[p])) keep = out->size();
      ++p;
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

// What the description says about one file of the set.
struct Member {
  // All records one after another, or the data records behind a header.
  std::string records;
  std::size_t record_count = 0;
  void add(const std::string& record) {
    records += record;
    ++record_count;
  }
  int header_line = 0;
  std::string header;
  int count_line = 0;
  std::string count;
  int cut_line = 0;
  std::size_t cut = 0;
  int missing_line = 0;
};

class SetDescription {
 public:
  bool add_line(std::string_view line, std::string* why);
  // Moves the records into the files (the description is spent afterwards).
  bool assemble(SetFiles* files, std::string* error);

 private:
  bool add_application(std::string_view line, const std::vector<Word>& words, std::string* why);
  bool add_command(const std::vector<Word>& words, std::string* why);
  bool add_menu(std::string_view line, const std::vector<Word>& words, std::string* why);
  bool add_entry(const std::vector<Word>& words, std::string* why);
  bool add_raw(std::string_view line, const Word& extension_word, std::size_t text_start,
               std::string* why);
  bool add_setting(std::string_view kind, std::string_view line, const std::vector<Word>& words,
                   std::string* why);

  std::string blank_record(int member) const {
    return std::string(static_cast<std::size_t>(kSetRecordLengths[member]), ' ');
  }
  std::string generated_index() const;

  std::array<Member, 6> members_;
  bool explicit_index_ = false;
  int line_number_ = 0;
};

bool has_header(int member) { return member == 1 || member == 2 || member == 4; }

// The member named by a word, with a reason when it names none.
int member_of(const Word& word, std::string* why) {
  const std::string text = joined(word);
  const int member = set_member_index(text);
  if (member < 0) *why = shown(text) + " is not a file of a set (b01 to b06)";
  return member;
}

bool SetDescription::add_line(std::string_view line, std::string* why) {
  ++line_number_;
  std::vector<Word> words;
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

bool SetDescription::add_application(std::string_view line, const std::vector<Word>& words,
                                     std::string* why) {
  if (words.size() < 3) {
    *why = "app needs a number and a name";
    return false;
  }
  std::string record = blank_record(0);
  std::string number;
  std::string rest;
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
  members_[0].add(record);
  return true;
}

bool SetDescription::add_command(const std::vector<Word>& words, std::string* why) {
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
  members_[1].add(record);
  return true;
}

bool SetDescription::add_menu(std::string_view line, const std::vector<Word>& words,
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
  members_[2].add(record);
  return true;
}

bool SetDescription::add_entry(const std::vector<Word>& words, std::string* why) {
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
  members_[4].add(field + kind + source);
  explicit_index_ = true;
  return true;
}

bool SetDescription::add_raw(std::string_view line, const Word& extension_word,
                             std::size_t text_start, std::string* why) {
  const int member = member_of(extension_word, why);
  if (member < 0) return false;
  std::string record = blank_record(member);
  std::string text;
  if (!text_to_end(line, text_start, &text, why) ||
      !place(&record, 1, record.size(), text, "record", why)) {
    return false;
  }
  members_[member].add(record);
  if (member == 4) explicit_index_ = true;
  return true;
}

bool SetDescription::add_setting(std::string_view kind, std::string_view line,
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

std::string SetDescription::generated_index() const {
  struct Entry {
    std::string name;
    int kind;
    std::size_t source;
  };
  std::vector<Entry> entries;
  for (const auto& [member, kind] : {std::pair{1, 1}, std::pair{2, 8}}) {
    const Member& m = members_[member];
    const std::size_t length = static_cast<std::size_t>(kSetRecordLengths[member]);
    for (std::size_t i = 0; i < m.record_count; ++i) {
      entries.push_back({m.records.substr(i * length, kNameFieldLength), kind, i + 2});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  std::string bytes;
  for (const Entry& entry : entries) {
    bytes += entry.name + encode_integer(entry.kind, 4) +
             encode_integer(static_cast<long long>(entry.source), 4);
  }
  return bytes;
}

bool SetDescription::assemble(SetFiles* files, std::string* error) {
  // The index first: it is made from the commands and menus, which move into their files.
  std::string index = explicit_index_ ? std::move(members_[4].records) : generated_index();
  for (int member = 0; member < 6; ++member) {
    Member& m = members_[member];
    SetFile& file = files->files[static_cast<std::size_t>(member)];
    file.written = m.missing_line == 0;
    file.bytes.clear();
    std::string data = member == 4 ? std::move(index) : std::move(m.records);
    if (has_header(member)) {
      const std::size_t length = static_cast<std::size_t>(kSetRecordLengths[member]);
      std::string header = m.header_line != 0 ? m.header : blank_record(member);
      if (m.header_line == 0)
        header.replace(0, 4, encode_integer(static_cast<long long>(data.size() / length) + 1, 4));
      if (m.count_line != 0) header.replace(0, 4, m.count);
      file.bytes.reserve(header.size() + data.size());
      file.bytes = header;
      file.bytes += data;
    } else {
      file.bytes = std::move(data);
    }
    if (m.cut > file.bytes.size()) {
      *error = "line " + std::to_string(m.cut_line) + ": cut " +
               std::string(kSetExtensions[member]) + " " + std::to_string(m.cut) +
               ": the file holds only " + std::to_string(file.bytes.size()) + " bytes";
      return false;
    }
    file.bytes.resize(file.bytes.size() - m.cut);
  }
  return true;
}

}  // namespace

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

}  // namespace

SetFile& SetFiles::file(std::string_view extension) { return files[member_slot(extension)]; }

const SetFile& SetFiles::file(std::string_view extension) const {
  return files[member_slot(extension)];
}

bool build_set_files(std::string_view description, SetFiles* files, std::string* error) {
  SetDescription set;
  int line_number = 0;
  while (!description.empty()) {
    const std::size_t end = description.find('\n');
    std::string_view line = description.substr(0, end);
    description.remove_prefix(end == std::string_view::npos ? description.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;
    std::string why;
    if (!set.add_line(line, &why)) {
      *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    }
  }
  return set.assemble(files, error);
}

}  // namespace kitprune::kitset
