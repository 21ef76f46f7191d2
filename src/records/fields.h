// Text-coded fields: numbers and texts in fixed columns, encoded and decoded by a layout.
#ifndef KITPRUNE_RECORDS_FIELDS_H_
#define KITPRUNE_RECORDS_FIELDS_H_

#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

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
// expanded. Literals are written in double quotes inside the layout string.
class Layout {
 public:
  // REQUIRES: a layout string that outlives the Layout (literals point into it). A malformed
  // one throws std::invalid_argument.
  explicit Layout(std::string_view layout_text);
  const std::vector<FieldDescriptor>& fields() const { return fields_; }

 private:
  std::vector<FieldDescriptor> fields_;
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
