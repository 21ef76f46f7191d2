// Text-coded fields: numbers and texts in fixed columns, encoded and decoded by a layout.
#ifndef KITPRUNE_RECORDS_FIELDS_H_
#define KITPRUNE_RECORDS_FIELDS_H_

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.h"
#include "records/record_file.h"

namespace kitprune {

// One field descriptor of a layout.
struct FieldDescriptor {
  enum class Kind { integer, text, whole_text, skip, literal };
  Kind kind;
  int width = 0;             // Iw, Aw, nX; unused for A and literals
  std::string_view literal;  // literal text (encoding only)
};

// A layout such as "(96X, I4, 4X, I4)" or ("( outdat = ", I2, " )"); repeats (2I4) are
// expanded. Literals are written in double quotes inside the layout string. A layout known
// when the program is built is parsed then (constexpr) and lives in read-only memory.
class Layout {
 public:
  static constexpr std::size_t kMaxFields = 16;
  // REQUIRES: a layout string that outlives the Layout (literals point into it). A malformed
  // one throws std::invalid_argument (fails to compile where the Layout is constexpr).
  constexpr explicit Layout(std::string_view layout_text) : text_(layout_text) { parse(); }
  constexpr std::span<const FieldDescriptor> fields() const { return {fields_.data(), count_}; }

 private:
  using Kind = FieldDescriptor::Kind;

  [[noreturn]] void malformed(const char* why) const {
    throw std::invalid_argument("layout " + std::string(text_) + ": " + why);
  }
  constexpr void parse() {
    skip_blanks();
    if (!take('(')) malformed("missing (");
    skip_blanks();
    bool closed = take(')');
    while (!closed) {
      skip_blanks();
      if (p_ < text_.size() && text_[p_] == '"') {
        literal();
      } else {
        descriptor();
      }
      skip_blanks();
      if (take(')')) {
        closed = true;
      } else if (!take(',')) {
        malformed("expected , or )");
      }
    }
    skip_blanks();
    if (p_ != text_.size()) malformed("text after )");
  }
  constexpr void skip_blanks() {
    while (p_ < text_.size() && text_[p_] == ' ') ++p_;
  }
  // Takes c where it comes next.
  constexpr bool take(char c) {
    if (p_ >= text_.size() || text_[p_] != c) return false;
    ++p_;
    return true;
  }
  constexpr void add(const FieldDescriptor& field, int times) {
    if (static_cast<std::size_t>(times) > kMaxFields - count_) malformed("too many fields");
    for (int i = 0; i < times; ++i) fields_[count_++] = field;
  }
  // A decimal count or width; false when there is no digit. Larger values than any text could
  // hold are refused so that the arithmetic cannot overflow.
  constexpr bool count(int* value) {
    if (p_ >= text_.size() || text_[p_] < '0' || text_[p_] > '9') return false;
    long v = 0;
    while (p_ < text_.size() && text_[p_] >= '0' && text_[p_] <= '9') {
      v = v * 10 + (text_[p_++] - '0');
      if (v > 1'000'000) malformed("count too large");
    }
    *value = static_cast<int>(v);
    return true;
  }
  // A quoted literal, its opening quote next.
  constexpr void literal() {
    const std::size_t end = text_.find('"', p_ + 1);
    if (end == std::string_view::npos) malformed("unterminated literal");
    add({Kind::literal, 0, text_.substr(p_ + 1, end - p_ - 1)}, 1);
    p_ = end + 1;
  }
  // A counted descriptor (nX, [n]Iw, [n]A[w]), as many fields as its count repeats it.
  constexpr void descriptor() {
    int repeat = 0;
    const bool counted = count(&repeat);
    if (counted && repeat == 0) malformed("zero count");
    if (p_ >= text_.size()) malformed("missing descriptor");
    const char letter = text_[p_++];
    int width = 0;
    FieldDescriptor field{Kind::skip, 0, {}};
    if (letter == 'X' || letter == 'x') {
      if (!counted) malformed("X without a count");
      field = {Kind::skip, repeat, {}};
      repeat = 1;  // the count of nX is its width, not a repeat
    } else if (letter == 'I' || letter == 'i') {
      if (!count(&width) || width == 0) malformed("I without a width");
      field = {Kind::integer, width, {}};
    } else if (letter == 'A' || letter == 'a') {
      const bool has_width = count(&width);
      if (has_width && width == 0) malformed("A0");
      field = {has_width ? Kind::text : Kind::whole_text, width, {}};
    } else {
      malformed("unknown descriptor");
    }
    add(field, counted ? repeat : 1);
  }

  std::string_view text_;
  std::size_t p_ = 0;
  std::array<FieldDescriptor, kMaxFields> fields_{};
  std::size_t count_ = 0;
};

// The values of an encode, in the order of the layout's Iw, Aw and A descriptors.
using FieldValue = std::variant<int, std::string_view>;
// The variables of a decode, in the same order.
using FieldTarget = std::variant<int*, FixedText*>;

// Replaces target by the encoding of values; a failure (status 27) is the error stop IO-27.
// The encoding ends at the first Iw or A descriptor for which no value is left.
void encode_fields(const Layout& layout, std::initializer_list<FieldValue> values,
                   FixedText& target);
// Where a decoded text came from: record `record` of the file open on `channel`. The reason
// on standard error for a text that does not decode names them.
struct RecordPlace {
  int channel = -1;  // none: the reason names only the columns
  int record = 0;
};

// Decodes source into the targets: 0, or 7, 27 or 37 with OnFailure::give_status; with
// OnFailure::error_stop a failure is the error stop (class IO, the status as number), after the
// reason on standard error. A failing field's target and later ones keep their values;
// decoding ends at the first field with no variable left. A literal's columns are passed
// over.
int decode_fields(const Layout& layout, std::string_view source,
                  std::initializer_list<FieldTarget> targets, OnFailure on_failure,
                  RecordPlace place = {});

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_FIELDS_H_
