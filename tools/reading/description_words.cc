#include "reading/description_words.h"

#include <algorithm>

#include "output/text_escape.h"
#include "reading/set_description.h"

namespace kitprune::kitset::description {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The bytes that go on a bare piece: all but blanks and the quote, in a table because the
// scan of every line's bytes is where splitting spends its time.
constexpr std::array<bool, 256> kBareBytes = [] {
  std::array<bool, 256> bare{};
  bare.fill(true);
  bare[' '] = bare['\t'] = bare['"'] = false;
  return bare;
}();

// The end of the bare piece at line[p]: the next blank or quote, or the end of the line.
std::size_t bare_end(std::string_view line, std::size_t p) {
  while (p < line.size() && kBareBytes[static_cast<unsigned char>(line[p])]) ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the quoted piece that starts at line[*pos] (the opening quote) and leaves *pos
// behind the closing quote.
bool decode_quoted(std::string_view line, std::size_t* pos, std::string* out, std::string* why) {
  std::size_t p = *pos + 1;
  while (p < line.size() && line[p] != '"') {
    if (line[p] != '\\') {
      // A run up to the next quote or escape in one piece.
      const std::size_t from = p;
      while (p < line.size() && line[p] != '"' && line[p] != '\\') ++p;
      out->append(line.substr(from, p - from));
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

}  // namespace

std::string shown(std::string_view text) { return quoted_bytes(text); }

bool LineWords::split(std::string_view line, std::string* why) {
  words_.clear();
  decoded_.clear();
  quoted_.clear();
  end_ = 0;
  has_quotes_ = false;
  // Decoding never lengthens: the views into decoded_ stay valid while the line is split.
  decoded_.reserve(line.size());
  std::size_t p = 0;
  while (true) {
    while (p < line.size() && is_blank(line[p])) ++p;
    if (p == line.size()) return true;
    Word& word = words_.emplace_back();
    if (!split_word(line, &p, &word, why)) return false;
    end_ = p;
  }
}

std::size_t LineWords::find_bare(const Word& word, char c) const {
  if (word.marks == kNoMarks) return word.text.find(c);
  for (std::size_t i = 0; i < word.text.size(); ++i) {
    if (word.text[i] == c && quoted_[word.marks + i] == 0) return i;
  }
  return std::string_view::npos;
}

bool LineWords::split_word(std::string_view line, std::size_t* pos, Word* word, std::string* why) {
  std::size_t p = *pos;
  word->start = p;
  word->starts_quoted = line[p] == '"';
  p = bare_end(line, p);
  if (p == line.size() || line[p] != '"') {  // bare: the line's own bytes
    word->text = line.substr(*pos, p - *pos);
    *pos = p;
    return true;
  }
  has_quotes_ = true;
  word->marks = decoded_.size();
  append(line.substr(*pos, p - *pos), 0);
  while (p < line.size() && !is_blank(line[p])) {
    if (line[p] == '"') {
      const std::size_t before = decoded_.size();
      if (!decode_quoted(line, &p, &decoded_, why)) return false;
      quoted_.append(decoded_.size() - before, 1);
    } else {
      const std::size_t from = p;
      p = bare_end(line, p);
      append(line.substr(from, p - from), 0);
    }
  }
  word->text = std::string_view(decoded_).substr(word->marks);
  *pos = p;
  return true;
}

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

NumberField encode_integer(long long v) {
  NumberField field;
  if (v > 9999 || v < -999) {
    field.fill('*');
    return field;
  }
  field.fill(' ');
  auto digits = static_cast<unsigned>(v < 0 ? -v : v);
  std::size_t at = field.size();
  do {
    field[--at] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  } while (digits != 0);
  if (v < 0) field[--at] = '-';
  return field;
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

bool number_field(const Word& word, std::string_view what, NumberField* field, std::string* why) {
  const std::string_view text = word.text;
  if (word.starts_quoted) {
    if (text.size() > field->size()) {
      *why = std::string(what) + " " + shown(text) + " is longer than 4 columns";
      return false;
    }
    field->fill(' ');
    std::copy(text.begin(), text.end(), field->begin());
    return true;
  }
  long long value = 0;
  if (!parse_integer(text, &value)) {
    *why = std::string(what) + " " + shown(text) + " is not a number";
    return false;
  }
  *field = encode_integer(value);
  if (field->front() == '*') {
    *why = std::string(what) + " " + shown(text) + " does not fit in 4 columns";
    return false;
  }
  return true;
}

bool name_field(const LineWords& line, const Word& word, char* field, std::string* why) {
  std::string_view name = word.text;
  std::string_view variant = " ";
  if (const std::size_t slash = line.find_bare(word, '/'); slash != std::string_view::npos) {
    name = word.text.substr(0, slash);
    variant = word.text.substr(slash + 1);
    if (variant.size() != 1) {
      *why = "the variant after \"/\" must be one character, not " + shown(variant);
      return false;
    }
  }
  if (name.size() > kNameLength) {
    *why = "name " + shown(name) + " is longer than 15 characters";
    return false;
  }
  std::fill_n(std::copy(name.begin(), name.end(), field), kNameLength - name.size(), ' ');
  field[kNameLength] = variant.front();
  return true;
}

bool place(std::string* record, std::size_t column, std::size_t width, std::string_view text,
           std::string_view what, std::string* why) {
  if (text.size() > width) {
    *why = std::string(what) + " " + shown(text) + " is longer than its " + std::to_string(width) +
           " columns";
    return false;
  }
  std::copy(text.begin(), text.end(), record->begin() + static_cast<long>(column - 1));
  return true;
}

int member_of(const Word& word, std::string* why) {
  const int member = set_member_index(word.text);
  if (member < 0) *why = shown(word.text) + " is not a file of a set (b01 to b06)";
  return member;
}

constexpr std::array<std::string_view, 3> kCommandSettings = {"text", "binding", "rest"};

bool command_words(const LineWords& line, CommandWords* out, std::string* why) {
  const std::vector<Word>& words = line.words();
  out->numbers.clear();
  out->settings.fill(std::nullopt);
  for (std::size_t i = 2; i < words.size(); ++i) {
    const Word& word = words[i];
    const std::size_t equals =
        word.starts_quoted ? std::string_view::npos : line.find_bare(word, '=');
    if (equals == std::string_view::npos) {
      out->numbers.push_back(&word);
      continue;
    }
    const std::string_view name = word.text.substr(0, equals);
    const auto known = std::find(kCommandSettings.begin(), kCommandSettings.end(), name);
    if (known == kCommandSettings.end()) {
      *why = "unknown cmd setting " + shown(name) + " (text=, binding=, rest=)";
      return false;
    }
    std::optional<std::string_view>& setting = out->settings[known - kCommandSettings.begin()];
    if (setting) {
      *why = std::string(name) + "= given twice";
      return false;
    }
    setting = word.text.substr(equals + 1);
  }
  return true;
}

}  // namespace kitprune::kitset::description
