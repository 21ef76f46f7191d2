#include "records/fields.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "console/console.h"

namespace kitprune {
namespace {

using Kind = FieldDescriptor::Kind;

// Reads a decimal count or width at `p`; false when there is no digit. Larger values than
// any text could hold are refused so that the arithmetic below cannot overflow.
bool parse_count(std::string_view layout_text, std::size_t& p, int* count) {
  if (p >= layout_text.size() || layout_text[p] < '0' || layout_text[p] > '9') return false;
  long value = 0;
  while (p < layout_text.size() && layout_text[p] >= '0' && layout_text[p] <= '9') {
    value = value * 10 + (layout_text[p++] - '0');
    if (value > 1'000'000) throw std::invalid_argument("layout count too large");
  }
  *count = static_cast<int>(value);
  return true;
}

// A layout text read from left to right; a malformed one throws, naming the layout.
class LayoutReader {
 public:
  explicit LayoutReader(std::string_view text) : text_(text) {}

  [[noreturn]] void malformed(const char* why) const {
    throw std::invalid_argument("layout " + std::string(text_) + ": " + why);
  }
  void skip_blanks() {
    while (p_ < text_.size() && text_[p_] == ' ') ++p_;
  }
  // Takes c where it comes next.
  bool take(char c) {
    if (p_ >= text_.size() || text_[p_] != c) return false;
    ++p_;
    return true;
  }
  bool at_end() const { return p_ == text_.size(); }

  // A quoted literal, its opening quote next.
  FieldDescriptor literal() {
    const std::size_t end = text_.find('"', p_ + 1);
    if (end == std::string_view::npos) malformed("unterminated literal");
    FieldDescriptor field{Kind::literal, 0, text_.substr(p_ + 1, end - p_ - 1)};
    p_ = end + 1;
    return field;
  }

  // A counted descriptor (nX, [n]Iw, [n]A[w]), as many fields as its count repeats it.
  void descriptor(std::vector<FieldDescriptor>& fields) {
    int count = 0;
    const bool counted = parse_count(text_, p_, &count);
    if (counted && count == 0) malformed("zero count");
    if (p_ >= text_.size()) malformed("missing descriptor");
    const char letter = text_[p_++];
    int width = 0;
    FieldDescriptor field{};
    if (letter == 'X' || letter == 'x') {
      if (!counted) malformed("X without a count");
      field = {Kind::skip, count, {}};
      count = 1;  // the count of nX is its width, not a repeat
    } else if (letter == 'I' || letter == 'i') {
      if (!parse_count(text_, p_, &width) || width == 0) malformed("I without a width");
      field = {Kind::integer, width, {}};
    } else if (letter == 'A' || letter == 'a') {
      const bool has_width = parse_count(text_, p_, &width);
      if (has_width && width == 0) malformed("A0");
      field = {has_width ? Kind::text : Kind::whole_text, width, {}};
    } else {
      malformed("unknown descriptor");
    }
    fields.insert(fields.end(), counted ? count : 1, field);
  }

  bool literal_next() const { return p_ < text_.size() && text_[p_] == '"'; }

 private:
  std::string_view text_;
  std::size_t p_ = 0;
};

std::vector<FieldDescriptor> parse_layout(std::string_view layout_text) {
  LayoutReader reader(layout_text);
  std::vector<FieldDescriptor> fields;
  reader.skip_blanks();
  if (!reader.take('(')) reader.malformed("missing (");
  reader.skip_blanks();
  bool closed = reader.take(')');
  while (!closed) {
    reader.skip_blanks();
    if (reader.literal_next()) {
      fields.push_back(reader.literal());
    } else {
      reader.descriptor(fields);
    }
    reader.skip_blanks();
    if (reader.take(')')) {
      closed = true;
    } else if (!reader.take(',')) {
      reader.malformed("expected , or )");
    }
  }
  reader.skip_blanks();
  if (!reader.at_end()) reader.malformed("text after )");
  return fields;
}

[[noreturn]] void field_error_stop(int status) {
  std::string_view description = "field beyond end of text";
  if (status == kBadNumber) description = "bad number field";
  if (status == kNumberTooLarge) description = "number too large";
  error_stop("IO", status, description);
}

// "qv3.b02: record 4: bad number in columns 97-100": where, and what is wrong there.
std::string field_reason(RecordPlace place, int status, std::size_t column, std::size_t width,
                         std::size_t n) {
  std::string reason;
  if (place.channel >= 0) {
    reason.append(source_name_of(place.channel))
        .append(": record ")
        .append(std::to_string(place.record))
        .append(": ");
  }
  const std::string columns = std::to_string(column + 1) + "-" + std::to_string(column + width);
  if (status == kBadNumber) return reason.append("bad number in columns ").append(columns);
  if (status == kNumberTooLarge)
    return reason.append("number too large in columns ").append(columns);
  return reason.append("columns ")
      .append(columns)
      .append(" beyond the ")
      .append(std::to_string(n))
      .append(" of the text");
}

// Writes v right-aligned into the w columns at `out`, which already hold blanks.
void encode_integer(int v, int w, char* out) {
  // Unsigned arithmetic gives |v| also for the most negative value.
  std::uint32_t magnitude =
      v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (count + (v < 0 ? 1 : 0) > w) {
    std::fill_n(out, w, '*');
    return;
  }
  char* p = out + w;
  for (int i = 0; i < count; ++i) *--p = digits[i];
  if (v < 0) *--p = '-';
}

// Blanks count for nothing anywhere in the field; one sign may come before the first digit.
// A bad character wins over a value that is already too large.
int decode_integer(std::string_view field, int* value) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;  // |INT32_MIN|
  bool negative = false;
  bool signed_field = false;
  bool has_digit = false;
  bool too_large = false;
  std::int64_t magnitude = 0;
  for (const char c : field) {
    if (c == ' ') continue;
    if (c >= '0' && c <= '9') {
      has_digit = true;
      if (!too_large) {
        magnitude = magnitude * 10 + (c - '0');
        too_large = magnitude > kLimit;
      }
    } else if ((c == '+' || c == '-') && !signed_field && !has_digit) {
      signed_field = true;
      negative = c == '-';
    } else {
      return kBadNumber;
    }
  }
  if (signed_field && !has_digit) return kBadNumber;
  if (too_large || (!negative && magnitude == kLimit)) return kNumberTooLarge;
  *value = static_cast<int>(negative ? -magnitude : magnitude);
  return kDone;
}

}  // namespace

Layout::Layout(std::string_view layout_text) : fields_(parse_layout(layout_text)) {}

void encode_fields(const Layout& layout, std::initializer_list<FieldValue> values,
                   FixedText& target) {
  target.fill_blanks();
  char* const text = target.data();
  const std::size_t n = target.size();
  auto value = values.begin();
  std::size_t column = 0;  // from 0: the first column of the next field
  for (const FieldDescriptor& field : layout.fields()) {
    if (field.kind == Kind::skip) {
      column += static_cast<std::size_t>(field.width);
      continue;
    }
    // Like a formatted write, the output ends at the first field with no value left.
    if (field.kind != Kind::literal && value == values.end()) break;
    std::string_view piece;  // the characters of a literal or text field
    std::size_t width = static_cast<std::size_t>(field.width);
    if (field.kind == Kind::literal) {
      piece = field.literal;
      width = piece.size();
    } else if (field.kind != Kind::integer) {
      piece = std::get<std::string_view>(*value);
      if (field.kind == Kind::whole_text) width = piece.size();
    }
    if (column + width > n) {
      report_reason(field_reason({}, kLayoutOverrun, column, width, n));
      field_error_stop(kLayoutOverrun);
    }
    if (field.kind == Kind::integer) {
      encode_integer(std::get<int>(*value), field.width, text + column);
    } else if (width > piece.size()) {
      piece.copy(text + column + (width - piece.size()), piece.size());
    } else {
      piece.copy(text + column, width);
    }
    if (field.kind != Kind::literal) ++value;
    column += width;
  }
}

int decode_fields(const Layout& layout, std::string_view source,
                  std::initializer_list<FieldTarget> targets, OnFailure on_failure,
                  RecordPlace place) {
  const std::size_t n = source.size();
  auto target = targets.begin();
  std::size_t column = 0;
  for (const FieldDescriptor& field : layout.fields()) {
    // Skipped columns, and a literal's (it has no meaning on input), are never looked at.
    if (field.kind == Kind::skip || field.kind == Kind::literal) {
      column +=
          field.kind == Kind::skip ? static_cast<std::size_t>(field.width) : field.literal.size();
      continue;
    }
    if (target == targets.end()) break;
    FixedText* const text = field.kind == Kind::integer ? nullptr : std::get<FixedText*>(*target);
    const std::size_t width =
        field.kind == Kind::whole_text ? text->size() : static_cast<std::size_t>(field.width);
    int status = kDone;
    if (column + width > n) {
      status = kLayoutOverrun;
    } else if (text == nullptr) {
      int value = 0;
      status = decode_integer(source.substr(column, width), &value);
      if (status == kDone) *std::get<int*>(*target) = value;
    } else {
      // A wider field gives its last characters; a narrower one is blank-padded.
      const std::size_t passed_over = width > text->size() ? width - text->size() : 0;
      text->assign(source.substr(column + passed_over, width - passed_over));
    }
    if (status != kDone) {
      if (on_failure == OnFailure::give_status) return status;
      report_reason(field_reason(place, status, column, width, n));
      field_error_stop(status);
    }
    ++target;
    column += width;
  }
  return kDone;
}

}  // namespace kitprune
