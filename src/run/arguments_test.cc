#include "run/arguments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kitprune {
namespace {

ArgumentTable stored(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  ArgumentTable table;
  store_arguments(table, static_cast<int>(argv.size()), argv.data());
  return table;
}

TEST(ArgumentsTest, NoWordsLeavesTheTextAsItWas) {
  const ArgumentTable table = stored({"kitprune"});
  EXPECT_EQ(argument_count(table), 1);
  FixedText text("keep", 80);
  std::int16_t status = 0;
  argument_text(table, 1, text, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(text.view().substr(0, 5), "keep ");
  argument_text(table, -1, text, &status);
  EXPECT_EQ(status, -1);
  argument_text(table, 0, text, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text.str(), FixedText("kitprune", 80).str());
}

TEST(ArgumentsTest, AtMostTenSlots) {
  std::vector<std::string> words = {"kitprune"};
  // Built with append: GCC 12 warns falsely of overlap for a literal + std::string.
  for (int i = 1; i <= 12; ++i) words.push_back(std::string("w").append(std::to_string(i)));
  const ArgumentTable table = stored(words);
  EXPECT_EQ(argument_count(table), 10);
  char buffer[80];
  std::memset(buffer, 'z', sizeof buffer);
  std::int16_t status = 0;
  fetch_argument(table, 9, buffer, &status);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(buffer, "w9");
  std::memset(buffer, 'z', sizeof buffer);
  fetch_argument(table, 10, buffer, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(buffer[0], 'z');
}

TEST(ArgumentsTest, TextStopsAtTheFirstControlCharacter) {
  const std::string high = "caf\xe9\xff";
  const std::string long_word(79, 'x');
  const ArgumentTable table =
      stored({"kitprune", "abc\tdef", high, long_word, std::string(85, 'y')});
  std::int16_t status = 0;
  FixedText text("junk", 80);
  argument_text(table, 1, text, &status);
  EXPECT_EQ(text.str(), FixedText("abc", 80).str());
  argument_text(table, 2, text, &status);
  EXPECT_EQ(text.str(), FixedText(high, 80).str());
  argument_text(table, 3, text, &status);
  EXPECT_EQ(text.view().substr(0, 79), long_word);
  EXPECT_EQ(text.at(80), ' ');
  // A longer word is kept to 79 bytes in its slot.
  argument_text(table, 4, text, &status);
  EXPECT_EQ(significant_length(text.view()), 79);
  // A shorter text receives only its own length.
  FixedText short_text("", 2);
  argument_text(table, 1, short_text, &status);
  EXPECT_EQ(short_text.str(), "ab");
}

}  // namespace
}  // namespace kitprune
