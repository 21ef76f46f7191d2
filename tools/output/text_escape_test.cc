// The escaping that kitset --help states: every byte class, in the plain and the JSON form.
#include "output/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace kitprune::kitset {
namespace {

struct EscapeCase {
  std::string bytes;
  std::string plain;  // quoted_bytes
  std::string json;   // json_string
};

TEST(TextEscapeTest, EachByteClassHasOneForm) {
  const EscapeCase cases[] = {
      {std::string(1, '\0'), "\"\\x00\"", "\"\\u0000\""},
      {"\x1f", "\"\\x1F\"", "\"\\u001f\""},
      {" ~", "\" ~\"", "\" ~\""},  // 32 and 126 stand for themselves
      {"\x7f", "\"\\x7F\"", "\"\\u007f\""},
      {"\x80\xe9\xff", "\"\\x80\\xE9\\xFF\"", "\"\\u0080\\u00e9\\u00ff\""},
      {"\"", "\"\\\"\"", "\"\\\"\""},
      {"\\", "\"\\\\\"", "\"\\\\\""},
      {"\r\n\t", "\"\\x0D\\x0A\\x09\"", "\"\\u000d\\u000a\\u0009\""},
      // Runs of plain bytes between escaped ones, at both ends and inside.
      {"ab\"cd\x01"
       "ef\\",
       "\"ab\\\"cd\\x01ef\\\\\"", "\"ab\\\"cd\\u0001ef\\\\\""},
      {"\x02xy", "\"\\x02xy\"", "\"\\u0002xy\""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(quoted_bytes(c.bytes), c.plain);
    EXPECT_EQ(json_string(c.bytes), c.json);
  }
}

// Texts of records drop their blank padding, and only that: other bytes at the end stay.
TEST(TextEscapeTest, TextsDropTrailingBlanksOnly) {
  EXPECT_EQ(kitset::quoted("AB  "), "\"AB\"");
  EXPECT_EQ(kitset::quoted("  "), "\"\"");
  EXPECT_EQ(kitset::quoted(std::string("A \0", 3)), "\"A \\x00\"");
  EXPECT_EQ(json_text("A\t  "), "\"A\\u0009\"");
  EXPECT_EQ(quoted_bytes("AB  "), "\"AB  \"");
  EXPECT_EQ(json_text(" A B "), "\" A B\"");
}

}  // namespace
}  // namespace kitprune::kitset
