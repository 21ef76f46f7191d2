// kitset check seen from outside: one line per finding, --json, a set that kitprune
// writes from a clean set checks clean, and the demo set.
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
// check

struct CheckCase {
  const char* title;
  std::string description;
  std::vector<std::string> lines;  // findings, then notes
  int status;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.title; }

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

// A set of n commands of kind 1 and no menu, its index generated.
std::string commands(int n) {
  std::string description;
  for (int i = 0; i < n; ++i) description += "cmd C" + std::to_string(10000 + i) + " 1\n";
  return description;
}

TEST_P(CheckTest, ShowsOneLinePerFinding) {
  const CheckCase& c = GetParam();
  const Outcome outcome = kitset({"check", "s"}, {{"s", c.description}});
  EXPECT_EQ(outcome.output, lines(c.lines));
  EXPECT_EQ(outcome.status, c.status);
  // The check leaves nothing behind: no scratch file of its index rebuild.
  EXPECT_EQ(outcome.files, set_files("s", c.description));
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CheckTest,
    ::testing::Values(
        CheckCase{"clean set", kSmallDescription, {}, 0},
        CheckCase{"clean set with notes only",
                  "b01 TITLE\n"
                  "app 0 NONE\n"
                  "app 3 ONE\n"
                  "b01 GAP\n"
                  "app 4 LATE\n"
                  "cmd ABC 25 3\n"
                  "cmd ABCD 1\n"
                  "cmd ABCE 1\n"
                  "menu ABC\n",
                  {"note: s.b01: record 2: application \"NONE\" has the number 0: kitprune "
                   "never removes it",
                   "note: s.b01: record 1: not an application record: kept as it is",
                   "note: s.b01: record 4: not an application record: kept as it is",
                   "note: s.b01: record 5: application record behind the application run: "
                   "kitprune lists and removes it only once the applications before it are gone",
                   // kitprune's own sort puts the menu before the command of the same name.
                   "note: ambiguous: \"ABC\" (menu) and \"ABC\" (comando)",
                   "note: ambiguous: \"ABC\" (comando) and \"ABCD\" (comando)"},
                  0},
        CheckCase{"variants of one command with one binding group are not ambiguous",
                  "cmd DIR/A 2\ncmd DIR/B 2\ncmd DIR/C 3\n",
                  {"note: s.b01: no application record",
                   "note: ambiguous: \"DIR" + std::string(12, ' ') + "B\" (comando) and \"DIR" +
                       std::string(12, ' ') + "C\" (comando)"},
                  0},
        CheckCase{"record counts against the records",
                  "cmd A 1\ncount b02 3\nmenu M\nraw b03 LOOSE\ncount b03 2\nentry A 1 2\n"
                  "entry B 1 3\ncount b05 0\n",
                  {"s.b02: record 1: record count 3 but the file holds 2 whole records",
                   "s.b03: record 1: record count 2 but the file holds 3 whole records",
                   "s.b05: record 1: record count 0 is below 1",
                   "s.b02: record 2: command \"A\" has no index entry in s.b05",
                   "s.b03: record 2: menu \"M\" has no index entry in s.b05",
                   "note: s.b01: no application record",
                   "note: ambiguous expressions not checked: kitprune cannot read the commands "
                   "and menus as they stand"},
                  1},
        CheckCase{"counts and numbers that do not decode",
                  "app \"7x  \" SEVEN\nheader b03 \"ab\"\ncmd A \"  -1\" \"1 2,\"\n",
                  {"s.b01: record 1: application number \"7x\" of \"SEVEN\" does not decode",
                   "s.b02: record 2: command \"A\": application number \"1 2,\" does not decode",
                   "s.b03: record 1: record count \"ab\" does not decode",
                   "note: ambiguous expressions not checked: kitprune cannot read the commands "
                   "and menus as they stand"},
                  1},
        CheckCase{"file lengths that are no whole number of records",
                  "app 1 A\ncut b01 2\nb04 X\ncut b04 31\n",
                  {"s.b01: 80 bytes is no whole number of 82-byte records: the last record "
                   "has 80 bytes",
                   "s.b04: 1 bytes is no whole number of 32-byte records: the last record has 1 "
                   "bytes",
                   "note: s.b01: no application record"},
                  1},
        CheckCase{"a file of the set missing", "app 1 A\nmissing b06\n", {"s.b06: missing"}, 1},
        // kitprune sorts an index of at most 3000 records: one more, and a removal stops.
        CheckCase{"an index that kitprune cannot rebuild",
                  commands(3000),
                  {"s.b05: the index of these commands and menus holds 3001 records, more than "
                   "the 3000 kitprune can sort: a removal stops with \"Too many elements for "
                   "dimensions of vectors\"",
                   "note: s.b01: no application record",
                   "note: ambiguous expressions not checked: the index would hold 3001 records, "
                   "more than the 3000 kitprune sorts"},
                  1},
        CheckCase{"the largest index that kitprune rebuilds",
                  commands(2999),
                  {"note: s.b01: no application record"},
                  0},
        CheckCase{"commands of an application that no record carries",
                  "app 7 EDITOR\nb01 GAP\napp 8 LATE\ncmd EDIT 25 7\ncmd LATE 26 8\n"
                  "cmd OTHER 3 9\ncmd NONE 25\n",
                  {"s.b02: record 3: command \"LATE\" of kind 26 belongs to application 8, "
                   "which no application record carries",
                   "s.b02: record 5: command \"NONE\" of kind 25 belongs to application 0, "
                   "which no application record carries",
                   "note: s.b01: record 2: not an application record: kept as it is",
                   "note: s.b01: record 3: application record behind the application run: "
                   "kitprune lists and removes it only once the applications before it are gone"},
                  1},
        CheckCase{
            "index entries that do not match their records",
            "cmd ALPHA 1\ncmd BETA 1\nmenu GAMMA\n"
            "entry BETA 1 3\nentry ALPHA 1 2\nentry ALPHA 1 2\nentry DELTA 1 9\n"
            "entry GAMMA 8 3\nentry OMEGA 8 2\nentry ZETA 4 2\nentry \"Z\" \"x   \" \"?   \"\n",
            {"s.b05: record 3: entry \"ALPHA\" stands after \"BETA\" (record 2): the index "
             "is not sorted by name",
             "s.b05: record 5: entry \"DELTA\" points at s.b02 record 9, which holds no "
             "command",
             "s.b05: record 6: entry \"GAMMA\" points at s.b03 record 3, which holds no "
             "menu",
             "s.b05: record 7: entry \"OMEGA\" points at s.b03 record 2, whose name field "
             "is \"GAMMA\"",
             "s.b05: record 8: entry \"ZETA\": kind 4 is neither 1 (command) nor 8 (menu)",
             "s.b05: record 9: entry \"Z\" stands after \"ZETA\" (record 8): the index is "
             "not sorted by name",
             "s.b05: record 9: entry \"Z\": kind \"x\" does not decode",
             "s.b05: record 9: entry \"Z\": source record \"?\" does not decode",
             "s.b02: record 2: command \"ALPHA\" has 2 index entries in s.b05",
             "note: s.b01: no application record"},
            1}),
    NameByTitle());

// check --json: the same findings and notes, one object each, the status as without it.
TEST(KitsetCheckTest, JsonHoldsOneObjectPerFinding) {
  const Outcome outcome = kitset({"check", "--json", "s"},
                                 {{"s", "b01 TITLE\napp 7 EDITOR\ncmd EDIT 25 8\ncmd EDITS 1\n"}});
  EXPECT_EQ(outcome.output,
            "{\"findings\":[{\"kind\":\"orphan-command\",\"file\":\"s.b02\",\"record\":2,"
            "\"text\":\"s.b02: record 2: command \\\"EDIT\\\" of kind 25 belongs to application 8, "
            "which no application record carries\"}], \"notes\":[{\"kind\":\"kept-record\","
            "\"file\":\"s.b01\",\"record\":1,\"text\":\"note: s.b01: record 1: not an application "
            "record: kept as it is\"},{\"kind\":\"ambiguous\",\"file\":null,\"record\":null,"
            "\"text\":\"note: ambiguous: \\\"EDIT\\\" (comando) and \\\"EDITS\\\" (comando)\","
            "\"pair\":{\"first\":{\"name\":\"EDIT\",\"variant\":\"\",\"kind\":\"command\"},"
            "\"second\":{\"name\":\"EDITS\",\"variant\":\"\",\"kind\":\"command\"}}}]}\n");
  EXPECT_EQ(outcome.status, 1);
}

// ---------------------------------------------------------------------------------------
// A set that kitprune writes from a set that checks clean checks clean too.

struct PruneCase {
  const char* title;
  std::string description;
  std::vector<std::string> words;  // kitprune's command line: principal, output, application
};

void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.title; }

class PrunedSetTest : public ::testing::TestWithParam<PruneCase> {};

bool only_notes(const std::string& output) {
  for (std::size_t at = 0; at < output.size();) {
    if (output.compare(at, 6, "note: ") != 0) return false;
    const std::size_t end = output.find('\n', at);
    if (end == std::string::npos) return false;
    at = end + 1;
  }
  return true;
}

TEST_P(PrunedSetTest, ChecksClean) {
  const PruneCase& c = GetParam();
  const Outcome before = kitset({"check", "s"}, {{"s", c.description}});
  ASSERT_EQ(before.status, 0) << before.output;

  Invocation prune;
  prune.words = c.words;
  prune.sets = {{"s", c.description}};
  const Outcome pruned = run_in_fresh_directory(prune);
  ASSERT_EQ(pruned.failure, "");
  ASSERT_EQ(pruned.status, 0) << pruned.output;
  ASSERT_NE(pruned.output.find("Removing application " + c.words[2]), std::string::npos)
      << pruned.output;

  const std::string output = c.words[1];
  const Outcome after = kitset({"check", output}, {}, pruned.files);
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_TRUE(only_notes(after.output)) << after.output;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PrunedSetTest,
    ::testing::Values(
        PruneCase{"middle application", kPrunableSet, {"s", "out", "MAILER"}},
        PruneCase{"first application", kPrunableSet, {"s", "out", "EDITOR"}},
        PruneCase{"last application in place", kPrunableSet, {"s", "s", "PRINTER"}},
        PruneCase{"application without commands",
                  "app 1 A\napp 2 B\ncmd X 25 1\nmenu M\n",
                  {"s", "out", "B"}},
        PruneCase{"all commands removed", "app 1 A\ncmd X 25 1\ncmd Y 26 1\n", {"s", "out", "A"}}),
    NameByTitle());

// The demo set checks clean before and after each of its applications is removed.
TEST(DemoSetTest, ChecksCleanBeforeAndAfterARemoval) {
  Invocation read;
  read.program = KITSET_BINARY;
  read.words = {"build", DEMO_DESCRIPTION, "qv3"};
  const Outcome built = run_in_fresh_directory(read);
  ASSERT_EQ(built.status, 0) << built.output;
  const Outcome before = kitset({"check", "qv3"}, {}, built.files);
  EXPECT_EQ(before.status, 0) << before.output;
  for (const std::string application : {"EDITOR", "CALCULATOR", "DATABASE"}) {
    SCOPED_TRACE(application);
    Invocation prune;
    prune.words = {"qv3", "out", application};
    prune.files = built.files;
    const Outcome pruned = run_in_fresh_directory(prune);
    ASSERT_EQ(pruned.status, 0) << pruned.output;
    const Outcome after = kitset({"check", "out"}, {}, pruned.files);
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_TRUE(only_notes(after.output)) << after.output;
  }
}

}  // namespace
}  // namespace kitprune::testing
