/*
 * Checks the position functions against a table of paths, then padding, cutting and comparison
 * with single examples. Each row of the table goes through all three position functions, because
 * each of them builds on the one before.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kitprune {
namespace {

struct PathCase {
  std::string text;  // blank-padded to 20 characters unless empty
  int significant;
  int name_start;
  int dot;
};

class TextPositionsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(TextPositionsTest, GivesThePositions) {
  const PathCase& c = GetParam();
  // Padding makes the scans start in trailing blanks, as with a fixed-length field; the empty text
  // stays empty to cover length 0.
  const std::string text = c.text.empty() ? c.text : FixedText(c.text, 20).str();
  EXPECT_EQ(significant_length(text), c.significant);
  EXPECT_EQ(name_part_start(text), c.name_start);
  EXPECT_EQ(extension_dot_position(text), c.dot);
}

// In "C:\DATA\qv3.b01" the last separator is character 8, so the name starts at 9 and its dot is
// at 12. "a.b.c" gives 2, the first dot and not the last.
INSTANTIATE_TEST_SUITE_P(
    Table, TextPositionsTest,
    ::testing::Values(PathCase{"", 0, 1, 0}, PathCase{"qv3", 3, 1, 0}, PathCase{"qv3.b01", 7, 1, 4},
                      PathCase{"C:\\DATA\\qv3.b01", 15, 9, 12}, PathCase{"..\\qv3", 6, 4, 0},
                      PathCase{"a.b.c", 5, 1, 2}, PathCase{".b01", 4, 1, 1},
                      PathCase{"dir\\", 4, 5, 0}, PathCase{"A:", 2, 3, 0},
                      // "/" separates directories too, so the dot of "x.y" is not an extension.
                      PathCase{"data/x.y/qv3", 12, 10, 0},
                      PathCase{"sets/v2.1/qv3.b01", 17, 11, 14}, PathCase{"a b", 3, 1, 0},
                      PathCase{"/", 1, 2, 0}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
      // The case's place and its text's letters and digits ("3_qv3b01").
      std::string name = std::to_string(info.index) + "_";
      // Test names allow no punctuation. The index keeps them distinct: "" and "/" would otherwise
      // both end up empty.
      for (const char c : info.param.text) {
        if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
      }
      return name;
    });

TEST(TextTest, InsignificantTailsAreCut) {
  EXPECT_EQ(significant_length("abc\t"), 3);
  EXPECT_EQ(significant_length("abc\x7f"), 3);
  EXPECT_EQ(significant_length("abc\xe9"), 3);
  EXPECT_EQ(significant_length(std::string(80, ' ')), 0);
  // The explicit length keeps the zero byte in the string; the scan starts from the end and stops
  // at "b" before reaching it.
  EXPECT_EQ(significant_length(std::string("a\0b", 3)), 3);
  EXPECT_EQ(cut_to_significant("qv3   "), "qv3");
}

TEST(TextTest, FixedTextPadsAndCuts) {
  EXPECT_EQ(FixedText("abc", 5).str(), "abc  ");
  EXPECT_EQ(FixedText("abcdef", 4).str(), "abcd");
  FixedText t("xyz", 6);
  EXPECT_FALSE(t.all_blank());
  t.fill_blanks();
  EXPECT_TRUE(t.all_blank());
  EXPECT_EQ(t.size(), 6u);
  t.assign("pq");
  EXPECT_EQ(t.at(2), 'q');
  EXPECT_EQ(t.at(3), ' ');
}

TEST(TextTest, TextsCompareAsIfPaddedWithBlanks) {
  EXPECT_TRUE(texts_equal("qv3", "qv3     "));
  EXPECT_TRUE(texts_equal("", "   "));
  EXPECT_FALSE(texts_equal("qv3", "QV3"));
  EXPECT_FALSE(texts_equal("qv3", " qv3"));
  EXPECT_FALSE(texts_equal("qv3", "qv3x"));
  // A tab is insignificant to significant_length, but it does not count as padding here.
  EXPECT_FALSE(texts_equal("qv3\t", "qv3"));
}

}  // namespace
}  // namespace kitprune
