// The four-column number fields of the set's records, read as kitprune's record layer
// decodes them.
#include "reading/set_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/fields.h"

namespace kitprune::kitset {
namespace {

std::optional<int> decoded_by_records(const std::string& raw) {
  static constexpr Layout layout("(I4)");
  int value = 0;
  if (decode_fields(layout, raw, {&value}, OnFailure::give_status) != kDone) return std::nullopt;
  return value;
}

// Every field of four columns over blanks, digits, signs and a stray byte: the value, or
// none, as the record layer has it.
TEST(SetReaderTest, NumberFieldsDecodeAsTheRecordLayerDoes) {
  const std::string alphabet = " 079+-x";
  std::string raw(4, ' ');
  for (const char a : alphabet) {
    for (const char b : alphabet) {
      for (const char c : alphabet) {
        for (const char d : alphabet) {
          raw = {a, b, c, d};
          SCOPED_TRACE("\"" + raw + "\"");
          const NumberField field = number_field("xx" + raw + "yy", 3);
          EXPECT_EQ(field.value, decoded_by_records(raw));
          EXPECT_EQ(field.raw, raw);
        }
      }
    }
  }
}

// The plain forms, and a field that the record holds only in part (blank-padded).
TEST(SetReaderTest, NumberFieldsOfBlanksAndDigits) {
  const struct {
    std::string record;
    int first;
    std::optional<int> value;
    std::string raw;
  } cases[] = {
      {"  12", 1, 12, "  12"},   {"1 2 ", 1, 12, "1 2 "},           {"    ", 1, 0, "    "},
      {"9999", 1, 9999, "9999"}, {"-999", 1, -999, "-999"},         {"ab7", 3, 7, "7   "},
      {"ab", 3, 0, "    "},      {"12a4", 1, std::nullopt, "12a4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const NumberField field = number_field(c.record, c.first);
    EXPECT_EQ(field.value, c.value);
    EXPECT_EQ(field.raw, c.raw);
  }
}

}  // namespace
}  // namespace kitprune::kitset
