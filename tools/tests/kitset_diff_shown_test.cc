// kitset diff seen from outside: one line per difference, the counts and ranges of very
// many, and --json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"
#include "tests/kitset_runs.h"

namespace kitprune::testing {
namespace {

// ---------------------------------------------------------------------------------------
// diff

struct DiffCase {
  const char* title;
  std::string a, b;
  std::vector<std::string> lines;
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.title; }

class DiffTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffTest, ShowsOneLinePerDifference) {
  const DiffCase& c = GetParam();
  const Outcome outcome = kitset({"diff", "a", "b"}, {{"a", c.a}, {"b", c.b}});
  EXPECT_EQ(outcome.output, lines(c.lines));
  EXPECT_EQ(outcome.status, c.lines.empty() ? 0 : 1);
}

const std::string kWithoutMailer =
    "b01 CATALOGUE\n"
    "app 7 EDITOR\n"
    "app 9 PRINTER\n"
    "cmd EDIT 25 7\n"
    "cmd EDITLINE 26 7\n"
    "cmd PRINT 25 9\n"
    "cmd DIR/A 2\n"
    "cmd DIR/B 2\n"
    "cmd COPY 4 7\n"
    "menu EDIT\n"
    "menu PRINTING\n"
    "menu MAIN\n";

INSTANTIATE_TEST_SUITE_P(
    Pairs, DiffTest,
    ::testing::Values(
        DiffCase{"the same items", kPrunableSet, kPrunableSet, {}},
        // Records move up, index entries point at other record numbers: no difference.
        DiffCase{
            "an application and its commands removed",
            kPrunableSet,
            kWithoutMailer,
            {"- app record=3 name=\"MAILER\" number=12 text=\"\"",
             "- cmd record=3 name=\"MAIL\" variant=\"\" kind=25 app=12 binding=\"  25      12\"",
             "- cmd record=5 name=\"MAILSEND\" variant=\"\" kind=26 app=12 "
             "binding=\"  26      12\"",
             "- entry record=8 name=\"MAIL\" variant=\"\" kind=1 source=3",
             "- entry record=9 name=\"MAILSEND\" variant=\"\" kind=1 source=5"}},
        // Items pair by their keys wherever they stand.
        DiffCase{"the same items in another order",
                 "app 1 X\napp 2 Y\napp 3 Z\nmenu P\nmenu Q\n",
                 "app 3 Z\napp 1 X\napp 2 Y\nmenu Q\nmenu P\n",
                 {}},
        DiffCase{"items that changed",
                 "app 7 EDITOR Text\ncmd EDIT 25 7 text=old\nmenu MAIN Main\nb04 LOGIC\n",
                 "app 8 EDITOR Text\ncmd EDIT 25 7 text=new\nmenu MAIN Other\nb04 LOGIC2\nb04 L3\n",
                 {"~ app name=\"EDITOR\" number=7->8",
                  "~ cmd name=\"EDIT\" variant=\"\" kind=25 app=7 text=\"old\"->\"new\"",
                  "~ menu name=\"MAIN\" variant=\"\" text=\"Main\"->\"Other\"",
                  "+ b04 record=2 bytes=\"L3\"", "~ b04 record=1 bytes=\"LOGIC\"->\"LOGIC2\""}}),
    NameByTitle());

// Many differing records of a copied file: the first ones, then a count.
TEST(KitsetDiffTest, CountsManyRecordDifferences) {
  std::string a, b;
  for (int k = 0; k < 25; ++k) {
    a += "b06 A" + std::to_string(k) + "\n";
    b += "b06 B" + std::to_string(k) + "\n";
  }
  const Outcome outcome = kitset({"diff", "a", "b"}, {{"a", a}, {"b", b}});
  std::vector<std::string> expected;
  for (int k = 0; k < 10; ++k) {
    expected.push_back("~ b06 record=" + std::to_string(k + 1) + " bytes=\"A" + std::to_string(k) +
                       "\"->\"B" + std::to_string(k) + "\"");
  }
  expected.push_back("~ b06 and 15 more records differ");
  EXPECT_EQ(outcome.output, lines(expected));
  EXPECT_EQ(outcome.status, 1);
}

// Very many differences of one kind: ranges of records instead of items, so that memory
// stays bounded; the other kinds are still shown item by item.
TEST(KitsetDiffTest, ShowsRangesWhereDifferencesAreVeryMany) {
  std::string a = "cmd EDIT 1\n", b = "cmd EDIT 2\n";
  for (int k = 0; k < 8100; ++k) {
    a += "app " + std::to_string(k % 9000 + 1) + " A" + std::to_string(k) + "\n";
    b += "app " + std::to_string(k % 9000 + 1) + (k == 2000 ? " A" : " B") + std::to_string(k) +
         "\n";
  }
  const Outcome outcome = kitset({"diff", "a", "b"}, {{"a", a}, {"b", b}});
  EXPECT_EQ(
      outcome.output,
      lines({"~ app range b01 a=1-2000 b=1-2000", "~ app range b01 a=2002-8100 b=2002-8100",
             "- cmd record=2 name=\"EDIT\" variant=\"\" kind=1 app=0 binding=\"   1       0\"",
             "+ cmd record=2 name=\"EDIT\" variant=\"\" kind=2 app=0 binding=\"   2       0\"",
             "~ entry name=\"EDIT\" variant=\"\" kind=1 source=2->2"}));
  EXPECT_EQ(outcome.status, 1);
}

TEST(KitsetDiffTest, JsonNamesEachItem) {
  const Outcome outcome =
      kitset({"diff", "--json", "a", "b"}, {{"a", "app 7 E\nmenu M x\n"}, {"b", "app 8 E\n"}});
  EXPECT_EQ(outcome.output,
            "{\"only_a\":[{\"item\":\"menu\",\"record\":2,\"name\":\"M\",\"variant\":\"\","
            "\"text\":\"x\"},{\"item\":\"entry\",\"record\":2,\"name\":\"M\",\"variant\":\"\","
            "\"kind\":8,\"source\":2}], \"only_b\":[], \"changed\":[{\"item\":\"app\",\"a\":{"
            "\"record\":1,\"number\":7,\"name\":\"E\",\"text\":\"\",\"commands\":0},\"b\":{"
            "\"record\":1,\"number\":8,\"name\":\"E\",\"text\":\"\",\"commands\":0}}], "
            "\"more\":[], \"ranges\":[]}\n");
}

}  // namespace
}  // namespace kitprune::testing
