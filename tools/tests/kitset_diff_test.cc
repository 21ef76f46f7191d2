// kitset diff after real kitprune runs on sets whose names repeat: it shows exactly the
// records that the run removed, and nothing else.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"

namespace kitprune::testing {
namespace {

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out.append(item).append("\n");
  return out;
}

struct RemovalCase {
  const char* title;
  std::string set;  // a description
  std::string name;
  std::vector<std::string> went;  // what diff must show: the records the run removed
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.title; }

class DiffAfterRemovalTest : public ::testing::TestWithParam<RemovalCase> {};

// kitprune s out NAME, then kitset diff s out in the same directory.
TEST_P(DiffAfterRemovalTest, ShowsExactlyWhatWent) {
  const RemovalCase& c = GetParam();
  Invocation run;
  run.words = {"s", "out", c.name};
  run.sets = {{"s", c.set}};
  run.keep_directory = true;
  const Outcome removal = run_in_fresh_directory(run);
  ASSERT_EQ(removal.failure, "");
  ASSERT_EQ(removal.status, 0) << removal.output;
  Invocation diff;
  diff.program = KITSET_BINARY;
  diff.words = {"diff", "s", "out"};
  const Outcome outcome = run_in_directory(diff, removal.directory);
  remove_run_directory(removal.directory);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.output, lines(c.went));
  EXPECT_EQ(outcome.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    NamesRepeat, DiffAfterRemovalTest,
    ::testing::Values(
        // kitprune removes the first application of the name.
        RemovalCase{"the first of two applications of one name",
                    "app 7 X one\napp 9 X two\n",
                    "X",
                    {"- app record=1 name=\"X\" number=7 text=\"one\""}},
        RemovalCase{"the first of two of one name with another between",
                    "app 1 X a\napp 2 Y\napp 3 X b\n",
                    "X",
                    {"- app record=1 name=\"X\" number=1 text=\"a\""}},
        // Two records alike in every byte: the first went, and its commands with it.
        RemovalCase{
            "the first of two equal application records",
            "app 5 W\napp 7 X one\napp 7 X one\ncmd C 25 7\ncmd D 25 5\n",
            "X",
            {"- app record=2 name=\"X\" number=7 text=\"one\"",
             "- cmd record=2 name=\"C\" variant=\"\" kind=25 app=7 binding=\"  25       7\"",
             "- entry record=2 name=\"C\" variant=\"\" kind=1 source=2"}},
        // Commands and index entries of one name that belong to other applications stay.
        RemovalCase{
            "commands of a name that others share",
            "app 7 A\napp 9 B\ncmd EDIT 25 9\ncmd EDIT 25 7\ncmd EDIT 26 7\n"
            "cmd EDIT 1\nmenu EDIT\n",
            "A",
            {"- app record=1 name=\"A\" number=7 text=\"\"",
             "- cmd record=3 name=\"EDIT\" variant=\"\" kind=25 app=7 binding=\"  25       7\"",
             "- cmd record=4 name=\"EDIT\" variant=\"\" kind=26 app=7 binding=\"  26       7\"",
             "- entry record=3 name=\"EDIT\" variant=\"\" kind=1 source=3",
             "- entry record=4 name=\"EDIT\" variant=\"\" kind=1 source=4"}},
        // The entry that went is the one of the removed command, though another entry of
        // the name now stands at its record number and points at its source number.
        RemovalCase{
            "an index entry of a name that another shares",
            "app 7 SMALL\napp 9 BIG\ncmd AAA 25 7\ncmd AAA 25 9\ncmd ZZZ 1\n",
            "SMALL",
            {"- app record=1 name=\"SMALL\" number=7 text=\"\"",
             "- cmd record=2 name=\"AAA\" variant=\"\" kind=25 app=7 binding=\"  25       7\"",
             "- entry record=2 name=\"AAA\" variant=\"\" kind=1 source=2"}},
        // kitprune's sort of the rebuilt index turns three equal names round: entries that
        // only moved are no difference.
        RemovalCase{
            "entries of one name that the rebuilt index orders otherwise",
            "app 1 P\napp 2 Q\napp 3 R\napp 4 GONE\ncmd X 25 1\ncmd X 25 2\ncmd X 25 3\n"
            "cmd Y 25 4\n",
            "GONE",
            {"- app record=4 name=\"GONE\" number=4 text=\"\"",
             "- cmd record=5 name=\"Y\" variant=\"\" kind=25 app=4 binding=\"  25       4\"",
             "- entry record=5 name=\"Y\" variant=\"\" kind=1 source=5"}},
        // Alike in value, not in bytes: the record that b holds byte for byte stays, so the
        // one shown going is the first, whichever way its number is written.
        RemovalCase{"the first of two applications alike in value",
                    "app \"45  \" NET x\napp \" +45\" NET x\n",
                    "NET",
                    {"- app record=1 name=\"NET\" number=45 text=\"x\""}},
        RemovalCase{"the first of two alike in value, written the other way round",
                    "app \" +45\" NET x\napp \"45  \" NET x\n",
                    "NET",
                    {"- app record=1 name=\"NET\" number=45 text=\"x\""}},
        RemovalCase{"the first of three alike in value behind an equal one",
                    "app 45 NET x\napp \"45  \" NET x\napp \" +45\" NET x\napp 2 B\n",
                    "NET",
                    {"- app record=1 name=\"NET\" number=45 text=\"x\""}}),
    NameByTitle());

}  // namespace
}  // namespace kitprune::testing

namespace kitprune::testing {
namespace {

struct TieCase {
  const char* title;
  std::string a, b;  // descriptions
  std::vector<std::string> shown;
};

void PrintTo(const TieCase& c, std::ostream* os) { *os << c.title; }

class DiffTieRulesTest : public ::testing::TestWithParam<TieCase> {};

// The rules of kitset(1) that choose among shortest edits, each on a small case.
TEST_P(DiffTieRulesTest, ShowsTheEditTheManualChooses) {
  const TieCase& c = GetParam();
  Invocation diff;
  diff.program = KITSET_BINARY;
  diff.words = {"diff", "a", "b"};
  diff.sets = {{"a", c.a}, {"b", c.b}};
  const Outcome outcome = run_in_fresh_directory(diff);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.output, lines(c.shown));
  EXPECT_EQ(outcome.status, c.shown.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DiffTieRulesTest,
    ::testing::Values(
        // 1: items alike are aligned as they come; of b's longer row the last is new.
        TieCase{"the last of a longer row in b is new",
                "app 1 X\n",
                "app 1 X\napp 1 X\n",
                {"+ app record=2 name=\"X\" number=1 text=\"\""}},
        // 3 and 4: one of two items that changed places is aligned, the other moved.
        TieCase{"two items that changed places", "app 1 A\napp 2 B\n", "app 2 B\napp 1 A\n", {}},
        // 5: within a gap, items of one key pair as a change.
        TieCase{"one key in one gap",
                "app 1 X one\napp 2 Y\n",
                "app 1 X two\napp 2 Y\n",
                {"~ app name=\"X\" text=\"one\"->\"two\""}},
        // 5: items of one key in two gaps do not pair.
        TieCase{"one key in two gaps",
                "app 1 X a\napp 2 X b\napp 3 Z\n",
                "app 3 Z\napp 2 X c\n",
                {"- app record=1 name=\"X\" number=1 text=\"a\"",
                 "- app record=2 name=\"X\" number=2 text=\"b\"",
                 "+ app record=2 name=\"X\" number=2 text=\"c\""}}),
    NameByTitle());

}  // namespace
}  // namespace kitprune::testing
