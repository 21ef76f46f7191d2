#include "records/fields.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "console/console.h"

namespace kitprune {
namespace {

using Kind = FieldDescriptor::Kind;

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
