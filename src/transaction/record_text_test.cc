#include "transaction/record_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kitprune {
namespace {

// A number of the record is an identity or a size: one that does not fit must be refused, not
// read as the value it wraps to (which could name another file).
TEST(RecordTextTest, DecimalsOnlyOfDigitsThatFitIn64Bits) {
  struct Case {
    const char* text;
    bool good;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"18446744073709551615", true, UINT64_MAX},
      {"00000000000000000000042", true, 42},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t value = 7;
    EXPECT_EQ(decimal_of(c.text, &value), c.good);
    EXPECT_EQ(value, c.good ? c.value : 7u);
  }
}

TEST(RecordTextTest, HexCarriesEveryByteAndRefusesOtherText) {
  const std::string bytes("a\tb\nc \x01\xff", 8);
  std::string back;
  ASSERT_TRUE(from_hex(hex_of(bytes), &back));
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(hex_of("qv3"), "717633");
  for (const char* bad : {"7", "7G", "7A", "717 33"}) EXPECT_FALSE(from_hex(bad, &back)) << bad;
}

TEST(RecordTextTest, SplitKeepsEmptyFields) {
  EXPECT_EQ(split_at("a\t\tb\t", '\t'), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(split_at("", ' '), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace kitprune
