// The kitset program seen from outside: its verbs build, dump and check, run as a built
// binary in a fresh directory, with the exact bytes they show and their exit status.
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

namespace kitprune::testing {
namespace {

std::string rec(const std::string& text, std::size_t length) {
  return text + std::string(length - text.size(), ' ');
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out.append(item).append("\n");
  return out;
}

// A kitset run that must say nothing on standard error.
Outcome kitset(const std::vector<std::string>& words, const std::vector<PlacedSet>& sets = {},
               const std::map<std::string, std::string>& files = {}) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = words;
  invocation.sets = sets;
  invocation.files = files;
  Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  return outcome;
}

// A kitset run that is refused: nothing on standard output, one line on standard error
// (given here without "kitset: " and the LF), status 2.
void expect_refusal(const std::vector<std::string>& words, const std::string& reason,
                    const std::vector<PlacedSet>& sets = {},
                    const std::map<std::string, std::string>& files = {}) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = words;
  invocation.sets = sets;
  invocation.files = files;
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "kitset: " + reason + "\n");
  EXPECT_EQ(outcome.status, 2);
}

// ---------------------------------------------------------------------------------------
// Command lines that kitset refuses: one line on standard error, status 2, nothing written.

struct RefusalCase {
  const char* title;
  std::vector<std::string> words;
  std::string reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.title; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, GivesOneReasonAndFails) {
  const RefusalCase& c = GetParam();
  expect_refusal(c.words, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefusalTest,
    ::testing::Values(
        RefusalCase{"no verb",
                    {},
                    "no verb; the verbs are build, dump, check, plan, diff, recover, undo (kitset "
                    "--help shows them)"},
        RefusalCase{"unknown verb",
                    {"show", "qv3"},
                    "unknown verb show; the verbs are build, dump, check, plan, diff, recover, "
                    "undo"},
        RefusalCase{"dump without base", {"dump"}, "usage: kitset dump [--json] BASE"},
        RefusalCase{"dump with two bases", {"dump", "a", "b"}, "usage: kitset dump [--json] BASE"},
        RefusalCase{"check without base", {"check"}, "usage: kitset check [--json] BASE"},
        RefusalCase{
            "check with two bases", {"check", "a", "b"}, "usage: kitset check [--json] BASE"},
        RefusalCase{"build without base",
                    {"build", "d.set"},
                    "usage: kitset build DESCRIPTION BASE [--force]"},
        RefusalCase{"plan without base", {"plan"}, "usage: kitset plan [--json] BASE NAME..."},
        RefusalCase{"diff with one set", {"diff", "a"}, "usage: kitset diff [--json] A B"},
        RefusalCase{
            "force given to dump", {"dump", "qv3", "--force"}, "--force belongs to build only"},
        RefusalCase{"json given to build",
                    {"build", "--json", "d.set", "qv3"},
                    "--json belongs to dump, check, plan, diff and undo --show"},
        RefusalCase{"json given to undo without show",
                    {"undo", "--json", "qv3"},
                    "--json belongs to undo --show only (kitset undo --show --json BASE)"},
        RefusalCase{"unknown option",
                    {"check", "--all", "qv3"},
                    "unknown option --all; kitset --help shows the verbs and their options"},
        RefusalCase{"dump of a set that is not there",
                    {"dump", "qv3"},
                    "qv3: no file of the set is there (qv3.b01 to qv3.b06)"},
        RefusalCase{"diff with a set that is not there",
                    {"diff", "qv3", "qv3"},
                    "qv3: no file of the set is there (qv3.b01 to qv3.b06)"},
        RefusalCase{"build from a description that is not there",
                    {"build", "none.set", "qv3"},
                    "none.set: No such file or directory"},
        RefusalCase{"plan with a name of two lines",
                    {"plan", "qv3", "A\nB"},
                    "a name with a line end or a Ctrl-Z cannot be one answer: \"A\\x0AB\""},
        RefusalCase{"plan on a base name that kitprune would cut",
                    {"plan", "dir/qv3.x", "A"},
                    "\"qv3.x\": not a base name that kitprune takes as it stands (no dot, blank "
                    "or control character, at most 79 bytes)"}),
    NameByTitle());

// Every verb's status follows one rule: 0 done or no findings, 1 findings or nothing to do,
// 2 bad usage or a set that is not there or cannot be read; a 2 comes with one line on
// standard error that names the set, and nothing on standard output.
struct StatusRow {
  std::vector<std::string> words;  // "S" stands for the set
  int missing, unreadable, good;
  std::string good_errors = "";  // standard error on the good set: a refusal's reason
};

struct StatusColumn {
  const char* name;
  std::string set;
  int StatusRow::*status;
};

const std::string kStatusDescription = "app 1 A\ncmd X 25 1\n";

// The row's command line on the column's set; *shown: the words as the trace shows them.
Invocation status_invocation(const StatusRow& row, const StatusColumn& column, std::string* shown) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  for (const std::string& word : row.words) {
    invocation.words.push_back(word == "S" ? column.set : word);
    *shown += " " + invocation.words.back();
  }
  invocation.sets = {
      {"s", kStatusDescription}, {"other", kStatusDescription}, {"locked/s", kStatusDescription}};
  invocation.files = {{"desc", kStatusDescription}};
  if (column.status == &StatusRow::unreadable) {
    // A directory that may not be searched: only root would see into it.
    invocation.user = 65534;
    invocation.group = 65534;
    invocation.prepare = [](const std::string& directory) {
      chmod((directory + "/locked").c_str(), 0);
    };
  }
  return invocation;
}

// A status of 2: one line on standard error that names the set and says why, no output.
void expect_refusal(const Outcome& outcome, const StatusColumn& column) {
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1) << outcome.errors;
  EXPECT_EQ(outcome.errors.rfind("kitset: " + column.set, 0), 0u) << outcome.errors;
  if (column.status == &StatusRow::missing) {
    EXPECT_NE(outcome.errors.find("no file of the set is there"), std::string::npos)
        << outcome.errors;
  } else {
    EXPECT_NE(outcome.errors.find("Permission denied"), std::string::npos) << outcome.errors;
  }
}

TEST(KitsetStatusTest, EveryVerbOnAMissingAnUnreadableAndAGoodSet) {
  const StatusRow rows[] = {
      {{"build", "desc", "S", "--force"}, 0, 2, 0},
      {{"dump", "S"}, 2, 2, 0},
      {{"dump", "--json", "S"}, 2, 2, 0},
      {{"check", "S"}, 2, 2, 0},
      {{"check", "--json", "S"}, 2, 2, 0},
      {{"plan", "S", "A"}, 2, 2, 0},
      {{"plan", "S", "NOSUCH"}, 2, 2, 1},
      {{"diff", "S", "other"}, 2, 2, 0},
      {{"diff", "other", "S"}, 2, 2, 0},
      {{"recover", "S"}, 2, 2, 1},
      {{"undo", "S"}, 2, 2, 1, "kitset: no previous generation of s is kept\n"},
      {{"undo", "--show", "S"}, 2, 2, 1},
      {{"undo", "--show", "--json", "S"}, 2, 2, 1},
      {{"undo", "--forget", "S"}, 2, 2, 1, "kitset: no previous generation of s is kept\n"},
  };
  const StatusColumn columns[] = {{"missing", "nosuch", &StatusRow::missing},
                                  {"unreadable", "locked/s", &StatusRow::unreadable},
                                  {"good", "s", &StatusRow::good}};
  const bool root = geteuid() == 0;
  for (const StatusRow& row : rows) {
    for (const StatusColumn& column : columns) {
      std::string shown;
      const Invocation invocation = status_invocation(row, column, &shown);
      SCOPED_TRACE(std::string(column.name) + ":" + shown);
      if (column.status == &StatusRow::unreadable && !root) continue;
      const Outcome outcome = run_in_fresh_directory(invocation);
      ASSERT_EQ(outcome.failure, "");
      const int expected = row.*column.status;
      EXPECT_EQ(outcome.status, expected) << outcome.output << outcome.errors;
      if (expected != 2) {
        EXPECT_EQ(outcome.errors, column.status == &StatusRow::good ? row.good_errors : "");
        continue;
      }
      expect_refusal(outcome, column);
    }
  }
}

// One error, one line: a file that kitset cannot make or read is named once, with the
// system's words, and not again as the record layer's message.
TEST(KitsetStatusTest, OneLinePerError) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run kitset as another user";
  struct Case {
    std::vector<std::string> words;
    const char* made_unusable;
    mode_t mode;
    std::string errors;
  };
  const Case cases[] = {
      {{"build", "desc", "ro/x"}, "ro", 0555, "kitset: ro/x.b01: Permission denied\n"},
      {{"dump", "s"}, "s.b02", 0, "kitset: s.b02: Permission denied\n"},
      {{"diff", "other", "s"}, "s.b02", 0, "kitset: s.b02: Permission denied\n"},
      {{"plan", "s", "A"}, "s.b02", 0, "kitset: s.b02: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Invocation invocation;
    invocation.program = KITSET_BINARY;
    invocation.words = c.words;
    invocation.sets = {{"s", "app 1 A\n"}, {"other", "app 1 A\n"}};
    invocation.files = {{"desc", "app 1 A\n"}, {"ro/note", ""}};
    invocation.user = 65534;
    invocation.group = 65534;
    invocation.prepare = [&c](const std::string& directory) {
      chmod((directory + "/" + c.made_unusable).c_str(), c.mode);
    };
    const Outcome outcome = run_in_fresh_directory(invocation);
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.errors, c.errors);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.status, 2);
  }
}

// Worded as kitprune --version words it: the program's name and the version.
TEST(KitsetVersionTest, ShowsTheVersion) {
  const Outcome outcome = kitset({"--version"});
  EXPECT_EQ(outcome.output, "kitset 1.0\n");
  EXPECT_EQ(outcome.status, 0);
}

// Plain --help begins with an overview, one line a verb in the order of the details below it.
TEST(KitsetHelpTest, BeginsWithAnOverviewOfTheVerbs) {
  const Outcome all = kitset({"--help"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.output.rfind("usage: kitset VERB [OPTION...] WORD...", 0), 0u) << all.output;
  const std::size_t details = all.output.find("\n\nusage: kitset build ");
  ASSERT_NE(details, std::string::npos) << all.output;
  const std::string overview = all.output.substr(0, details);
  std::size_t at = 0;
  for (const char* verb : {"build", "dump", "check", "plan", "diff", "recover", "undo"}) {
    SCOPED_TRACE(verb);
    const std::size_t line = overview.find(std::string("\n  ") + verb + " ", at);
    ASSERT_NE(line, std::string::npos) << overview;
    at = line + 1;
  }
}

// Each verb's --help shows its usage line first and ends with status 0; plain --help shows
// every verb's.
TEST(KitsetHelpTest, EachVerbShowsItsOwnUsage) {
  const std::map<std::string, std::string> usages = {
      {"build", "usage: kitset build DESCRIPTION BASE [--force]\n"},
      {"dump", "usage: kitset dump [--json] BASE\n"},
      {"check", "usage: kitset check [--json] BASE\n"},
      {"plan", "usage: kitset plan [--json] BASE NAME...\n"},
      {"diff", "usage: kitset diff [--json] A B\n"}};
  const Outcome all = kitset({"--help"});
  EXPECT_EQ(all.status, 0);
  for (const auto& [verb, usage] : usages) {
    SCOPED_TRACE(verb);
    const Outcome outcome = kitset({verb, "--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output.substr(0, usage.size()), usage);
    EXPECT_NE(all.output.find(usage), std::string::npos);
    for (const auto& [other, other_usage] : usages) {
      if (other != verb) {
        EXPECT_EQ(outcome.output.find(other_usage), std::string::npos);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// build

const std::string kSmallDescription =
    "app 7 EDITOR  Text editor\n"
    "cmd EDIT/X 25 7 text=\"Edit a file\"\n"
    "menu MAIN Main menu\n";

// The six files of kSmallDescription, spelled out column by column.
std::map<std::string, std::string> small_set_bytes(const std::string& base) {
  const std::string command = "EDIT           X" + rec("Edit a file", 80) + "  25" + "    " +
                              "   7" + std::string(4 + 137, ' ');
  return {
      {base + ".b01", rec("#1   7" + rec("EDITOR", 20) + "Text editor", 82)},
      {base + ".b02", rec("   2", 249) + command},
      {base + ".b03", rec("   2", 56) + rec("MAIN           "
                                            " Main menu",
                                            56)},
      {base + ".b04", ""},
      {base + ".b05",
       rec("   3", 24) + "EDIT           X" + "   1   2" + rec("MAIN", 16) + "   8   2"},
      {base + ".b06", ""},
  };
}

TEST(KitsetBuildTest, WritesTheExactBytesOfTheDescription) {
  const Outcome outcome =
      kitset({"build", "small.set", "s"}, {}, {{"small.set", kSmallDescription}});
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.status, 0);
  std::map<std::string, std::string> expected = small_set_bytes("s");
  expected["small.set"] = kSmallDescription;
  EXPECT_EQ(outcome.files, expected);
}

// A description of "-" is standard input, here a pipe.
TEST(KitsetBuildTest, ReadsTheDescriptionFromStandardInput) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = {"build", "-", "s"};
  invocation.input = kSmallDescription;
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.files, small_set_bytes("s"));
}

TEST(KitsetBuildTest, RefusesToReplaceASetWithoutForce) {
  const std::map<std::string, std::string> description = {{"small.set", kSmallDescription}};
  const std::vector<PlacedSet> old_set = {{"s", "app 1 OLD\n"}};
  Invocation refused_build;
  refused_build.program = KITSET_BINARY;
  refused_build.words = {"build", "small.set", "s"};
  refused_build.sets = old_set;
  refused_build.files = description;
  const Outcome refused = run_in_fresh_directory(refused_build);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(refused.errors, "kitset: s.b01 exists (--force replaces the set)\n");
  EXPECT_EQ(refused.status, 2);
  std::map<std::string, std::string> unchanged = set_files("s", "app 1 OLD\n");
  unchanged["small.set"] = kSmallDescription;
  EXPECT_EQ(refused.files, unchanged);

  const Outcome forced = kitset({"build", "small.set", "s", "--force"}, old_set, description);
  EXPECT_EQ(forced.output, "");
  EXPECT_EQ(forced.status, 0);
  std::map<std::string, std::string> replaced = small_set_bytes("s");
  replaced["small.set"] = kSmallDescription;
  EXPECT_EQ(forced.files, replaced);
}

// A file of the old set that the new description leaves out must not survive.
TEST(KitsetBuildTest, ForcedBuildRemovesAFileDescribedAsMissing) {
  const Outcome outcome = kitset({"build", "d.set", "s", "--force"}, {{"s", "app 1 OLD\n"}},
                                 {{"d.set", "missing b04\n"}});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.files.count("s.b04"), 0u);
  EXPECT_EQ(outcome.files.count("s.b03"), 1u);
}

TEST(KitsetBuildTest, BadDescriptionLineNamesTheLineAndWritesNothing) {
  Invocation bad;
  bad.program = KITSET_BINARY;
  bad.words = {"build", "bad.set", "s"};
  bad.files = {{"bad.set", "app 7 EDITOR\n\ncmd EDIT\n"}};
  const Outcome outcome = run_in_fresh_directory(bad);
  EXPECT_EQ(outcome.errors, "kitset: bad.set: line 3: cmd needs a name and a kind\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.files.size(), 1u);  // the description only
}

// ---------------------------------------------------------------------------------------
// dump

struct DumpCase {
  const char* title;
  std::string description;
  std::vector<std::string> lines;
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.title; }

class DumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpTest, ShowsTheSetOneItemALine) {
  const DumpCase& c = GetParam();
  const Outcome outcome = kitset({"dump", "s"}, {{"s", c.description}});
  EXPECT_EQ(outcome.output, lines(c.lines));
  EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DumpTest,
    ::testing::Values(
        DumpCase{"small set",
                 kSmallDescription,
                 {"set base=\"s\"", "file b01 name=\"s.b01\" bytes=82 records=1",
                  "file b02 name=\"s.b02\" bytes=498 records=2 count=2",
                  "file b03 name=\"s.b03\" bytes=112 records=2 count=2",
                  "file b04 name=\"s.b04\" bytes=0 records=0",
                  "file b05 name=\"s.b05\" bytes=72 records=3 count=3",
                  "file b06 name=\"s.b06\" bytes=0 records=0",
                  "app record=1 number=7 name=\"EDITOR\" text=\"Text editor\" commands=1",
                  "cmd record=2 name=\"EDIT\" variant=\"X\" kind=25 app=7 binding=\"  25       7\"",
                  "menu record=2 name=\"MAIN\" variant=\"\" text=\"Main menu\"",
                  "entry record=2 name=\"EDIT\" variant=\"X\" kind=1 source=2",
                  "entry record=3 name=\"MAIN\" variant=\"\" kind=8 source=2"}},
        // Records that kitprune passes over: before and behind the application run,
        // behind a record count, and a last record cut short. Number fields that do not
        // decode show their columns.
        DumpCase{"records out of place",
                 "b01 TITLE\n"
                 "app \"12a \" BAD\n"
                 "app 0 \" ZERO\"\n"
                 "b01 SEPARATOR\n"
                 "app 9 LATE\n"
                 "cmd A\\B 26 binding=\"\\x01\"\n"
                 "cmd B 1\n"
                 "count b02 2\n"
                 "menu M\n"
                 "cut b03 50\n"
                 "entry ZZ 3 \"   -\"\n"
                 "b04 FOUR\n",
                 {"set base=\"s\"", "file b01 name=\"s.b01\" bytes=410 records=5",
                  "file b02 name=\"s.b02\" bytes=747 records=3 count=2",
                  "file b03 name=\"s.b03\" bytes=62 records=1 count=2 cut=6",
                  "file b04 name=\"s.b04\" bytes=32 records=1",
                  "file b05 name=\"s.b05\" bytes=48 records=2 count=2",
                  "file b06 name=\"s.b06\" bytes=0 records=0",
                  "app record=2 number=\"12a\" name=\"BAD\" text=\"\" commands=0",
                  "app record=3 number=0 name=\" ZERO\" text=\"\" commands=0",
                  "cmd record=2 name=\"A\\\\B\" variant=\"\" kind=\"\\x01\" app=0 "
                  "binding=\"\\x01\"",
                  "entry record=2 name=\"ZZ\" variant=\"\" kind=3 source=\"   -\"",
                  "stray b01 record=1 why=not-application bytes=\"TITLE\"",
                  "stray b01 record=4 why=not-application bytes=\"SEPARATOR\"",
                  "stray b01 record=5 why=behind-application-run bytes=\"#1   9LATE\"",
                  "stray b02 record=3 why=behind-count bytes=\"B" + std::string(95, ' ') +
                      "   1       0\"",
                  "stray b03 record=2 why=cut-short bytes=\"M\""}}),
    NameByTitle());

// A reader that has gone ends kitset as it ends a filter: killed by SIGPIPE, without a word.
TEST(KitsetOutputTest, AClosedPipeEndsItQuietly) {
  std::string description;
  for (int k = 0; k < 3000; ++k) description += "app 1 A" + std::to_string(k) + "\n";
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"dump", "s"},
                                             {"dump", "--json", "s"},
                                             {"check", "s"},
                                             {"diff", "s", "t"},
                                             {"plan", "s", "A1"},
                                             {"--help"}}) {
    SCOPED_TRACE(words[0]);
    Invocation invocation;
    invocation.program = KITSET_BINARY;
    invocation.words = words;
    invocation.sets = {{"s", description + "b01 X\n"}, {"t", "app 1 Z\n"}};
    invocation.output_closed = true;
    const Outcome outcome = run_in_fresh_directory(invocation);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(outcome.errors, "");
    std::map<std::string, std::string> files = set_files("s", description + "b01 X\n");
    files.merge(set_files("t", "app 1 Z\n"));
    EXPECT_EQ(outcome.files, files);
  }
}

// A dump needs all six files; check is the verb for a set that lacks one.
TEST(KitsetDumpTest, RefusesASetWithAMissingFile) {
  expect_refusal({"dump", "s"}, "missing file s.b04", {{"s", "app 1 A\nmissing b04\n"}});
}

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

const std::string kPrunableSet =
    "b01 CATALOGUE\n"
    "app 7 EDITOR\n"
    "app 12 MAILER\n"
    "app 9 PRINTER\n"
    "cmd EDIT 25 7\n"
    "cmd MAIL 25 12\n"
    "cmd EDITLINE 26 7\n"
    "cmd MAILSEND 26 12\n"
    "cmd PRINT 25 9\n"
    "cmd DIR/A 2\n"
    "cmd DIR/B 2\n"
    "cmd COPY 4 7\n"
    "menu EDIT\n"
    "menu PRINTING\n"
    "menu MAIN\n";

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

// ---------------------------------------------------------------------------------------
// plan: what a prompted run in place would do, with the set left as it was.

struct PlanCase {
  const char* title;
  std::string description;
  std::vector<std::string> names;
  std::vector<std::string> lines;
  int status;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.title; }

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, ShowsWhatTheRunWouldDo) {
  const PlanCase& c = GetParam();
  std::vector<std::string> words = {"plan", "s"};
  words.insert(words.end(), c.names.begin(), c.names.end());
  const Outcome outcome = kitset(words, {{"s", c.description}});
  EXPECT_EQ(outcome.output, lines(c.lines));
  EXPECT_EQ(outcome.status, c.status);
  // Nothing written beside the set: no scratch, staging or lock file, no change.
  EXPECT_EQ(outcome.files, set_files("s", c.description));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PlanTest,
    ::testing::Values(
        PlanCase{
            "a removal with its report",
            kPrunableSet,
            {"MAILER", "X"},
            {"app record=3 number=12 name=\"MAILER\"", "cmd record=3 name=\"MAIL\" kind=25 app=12",
             "cmd record=5 name=\"MAILSEND\" kind=26 app=12", "not-found name=\"X\"", "writes yes",
             "index entries=9", "report \"EDIT            (comando)\"",
             "report \"EDIT            (menu)\"", "report \"EDIT            (menu)\"",
             "report \"EDITLINE        (comando)\"", "report \"PRINT           (comando)\"",
             "report \"PRINTING        (menu)\""},
            0},
        PlanCase{"a name found twice removes two applications of that name",
                 "app 1 A\napp 2 A\ncmd X 25 2\n",
                 {"A", "A", "A"},
                 {"app record=1 number=1 name=\"A\"", "app record=2 number=2 name=\"A\"",
                  "cmd record=2 name=\"X\" kind=25 app=2", "not-asked name=\"A\"", "writes yes",
                  "index entries=0"},
                 0},
        PlanCase{"the last application removed: the run asks nothing more",
                 "app 1 A\ncmd X 25 1\n",
                 {"A", "B"},
                 {"app record=1 number=1 name=\"A\"", "cmd record=2 name=\"X\" kind=25 app=1",
                  "not-asked name=\"B\"", "writes yes", "index entries=0"},
                 0},
        PlanCase{"nothing found",
                 "app 1 A\ncmd X 25 1\n",
                 {"X", "a"},
                 {"not-found name=\"X\"", "not-found name=\"a\"", "writes no", "leaves unchanged",
                  "index entries=1"},
                 1},
        PlanCase{"a run that fails",
                 "app 1 A\ncmd X 25 1\nmissing b03\n",
                 {"A"},
                 {"run-fails \"Missing file s.b03\"", "run-fails \"\\x07\"",
                  "run-fails \"Program aborted.\"", "run-fails \"1\"",
                  "run-fails \"kitprune: s.b03: No such file or directory\"", "writes no",
                  "leaves unchanged", "index entries=1"},
                 2},
        // Up to 7 names the plan makes the command-line run, which must tell the same.
        PlanCase{"a name not found before a failure: the reasons are the prompted run's",
                 "app 1 A\ncmd X 25 1\nmissing b03\n",
                 {"X", "A"},
                 {"not-found name=\"X\"", "run-fails \"Missing file s.b03\"", "run-fails \"\\x07\"",
                  "run-fails \"Program aborted.\"", "run-fails \"1\"",
                  "run-fails \"kitprune: s.b03: No such file or directory\"", "writes no",
                  "leaves unchanged", "index entries=1"},
                 2},
        PlanCase{"names after the last application went are never asked for",
                 "app 1 A\napp 2 B\ncmd X 25 1\ncmd Y 25 2\n",
                 {"A", "B", "C", "A"},
                 {"app record=1 number=1 name=\"A\"", "app record=2 number=2 name=\"B\"",
                  "cmd record=2 name=\"X\" kind=25 app=1", "cmd record=3 name=\"Y\" kind=25 app=2",
                  "not-asked name=\"C\"", "not-asked name=\"A\"", "writes yes", "index entries=0"},
                 0},
        PlanCase{"a name with a tab is an answer, not a word of the command line cut there",
                 "app 1 A\napp 2 B\ncmd X 25 1\n",
                 {"A\tB", "B"},
                 {"app record=2 number=2 name=\"B\"", "not-found name=\"A\\x09B\"", "writes yes",
                  "index entries=1"},
                 0},
        PlanCase{"a record behind the count that the run leaves out",
                 "app 1 A\ncmd X 25 1\ncmd Y 1\ncount b02 2\n",
                 {"A"},
                 {"app record=1 number=1 name=\"A\"", "cmd record=2 name=\"X\" kind=25 app=1",
                  "drops b02 record=3 why=behind-count", "writes yes", "index entries=0"},
                 0}),
    NameByTitle());

TEST(KitsetPlanTest, JsonHoldsTheSameAsOneObject) {
  const Outcome outcome = kitset({"plan", "--json", "s", "X", "A", "B"},
                                 {{"s", "app 1 A\ncmd MAIL 25 1\ncmd MAILS 3\ncmd MAILSEND 3\n"}});
  EXPECT_EQ(outcome.output,
            "{\"applications\":[{\"record\":1,\"number\":1,\"name\":\"A\"}], "
            "\"commands\":[{\"record\":2,\"name\":\"MAIL\",\"kind\":25,\"app\":1}], "
            "\"not_found\":[\"X\"], \"writes\":true, \"index_entries\":2, "
            "\"ambiguous_report\":[\"MAILS           (comando)\",\"MAILSEND        (comando)\"], "
            "\"not_asked\":[\"B\"], \"dropped\":[], \"failure\":[], \"ambiguous\":[{\"first\":"
            "{\"name\":\"MAILS\",\"variant\":\"\",\"kind\":\"command\"},\"second\":{\"name\":"
            "\"MAILSEND\",\"variant\":\"\",\"kind\":\"command\"}}], "
            "\"completes_earlier_replacement\":false}\n");
  EXPECT_EQ(outcome.status, 0);
}

// The plan of a set given with a directory, from another current directory.
TEST(KitsetPlanTest, TakesASetInAnotherDirectory) {
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : set_files("s", "app 1 A\ncmd X 25 1\n")) {
    files["sub/" + name] = bytes;
  }
  const Outcome outcome = kitset({"plan", "sub/s", "A"}, {}, files);
  EXPECT_EQ(outcome.output,
            lines({"app record=1 number=1 name=\"A\"", "cmd record=2 name=\"X\" kind=25 app=1",
                   "writes yes", "index entries=0"}));
  EXPECT_EQ(outcome.files, files);
}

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

// ---------------------------------------------------------------------------------------
// dump --json

TEST(KitsetDumpTest, JsonHoldsTheDumpAsOneObject) {
  const Outcome outcome =
      kitset({"dump", "--json", "s"}, {{"s", kSmallDescription + "b01 \"T\\xE9\\x01\\\"\\\\\"\n"}});
  EXPECT_EQ(outcome.output,
            "{\"base\":\"s\",\"files\":{\"b01\":{\"name\":\"s.b01\",\"bytes\":164,\"records\":2},"
            "\"b02\":{\"name\":\"s.b02\",\"bytes\":498,\"records\":2,\"count\":2},\"b03\":{"
            "\"name\":\"s.b03\",\"bytes\":112,\"records\":2,\"count\":2},\"b04\":{\"name\":"
            "\"s.b04\",\"bytes\":0,\"records\":0},\"b05\":{\"name\":\"s.b05\",\"bytes\":72,"
            "\"records\":3,\"count\":3},\"b06\":{\"name\":\"s.b06\",\"bytes\":0,\"records\":0}},"
            "\"applications\":[{\"record\":1,\"number\":7,\"name\":\"EDITOR\",\"text\":\"Text "
            "editor\",\"commands\":1}],\"commands\":[{\"record\":2,\"name\":\"EDIT\",\"variant\":"
            "\"X\",\"kind\":25,\"app\":7,\"binding\":\"  25       7\",\"text\":\"Edit a file\","
            "\"rest\":\"\"}],\"menus\":[{\"record\":2,\"name\":\"MAIN\",\"variant\":\"\",\"text\":"
            "\"Main menu\"}],\"index\":[{\"record\":2,\"name\":\"EDIT\",\"variant\":\"X\","
            "\"kind\":1,\"source\":2},{\"record\":3,\"name\":\"MAIN\",\"variant\":\"\",\"kind\":8,"
            "\"source\":2}],\"strays\":[{\"file\":\"b01\",\"record\":2,\"why\":\"not-application\","
            "\"bytes\":\"T\\u00e9\\u0001\\\"\\\\\"}]}\n");
  EXPECT_EQ(outcome.status, 0);
}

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

namespace kitprune::testing {
namespace {

const std::string kRecoverSet =
    "app 7 EDITOR The editor\napp 9 VIEWER The viewer\ncmd EDIT 25 7\ncmd VIEW 25 9\n"
    "menu FILE File\nb04 LOGIC\nb06 TABLE\n";

std::string fault_runner() {
  return (std::filesystem::path(default_program()).parent_path() / "tests" / "fault_runner")
      .string();
}

// The call of a clean run's log (its first line a heading) at which the second exchange of
// its commit comes; 0 when there is none.
int second_exchange(const std::string& calls) {
  std::istringstream log(calls);
  std::string line;
  int call = 0, second_move = 0, moves = 0;
  std::getline(log, line);
  while (std::getline(log, line) && second_move == 0) {
    ++call;
    if (line.rfind("exchange ", 0) == 0 && ++moves == 2) second_move = call;
  }
  return second_move;
}

// check and check --json on the set a run was killed in between its two exchanges: the
// unfinished replacement is found, and what stands at each name of its first two files.
void expect_unfinished_found(const Invocation& check, const std::string& directory) {
  const Outcome found = run_in_directory(check, directory);
  EXPECT_EQ(found.status, 1);
  EXPECT_NE(found.output.find("unfinished replacement of the set, recorded in "
                              ".qv3.kitprune-commit; the set is half replaced: kitset recover "
                              "(or any kitprune run on the set) completes it\n"),
            std::string::npos)
      << found.output;
  // What stands at each name: the first file exchanged, the second not yet.
  EXPECT_NE(found.output.find("in .qv3.kitprune-commit: qv3.b01 (target): recorded new; "
                              ".qv3.b01.kitprune-1 (staging): recorded old; "
                              ".qv3.b01.kitprune-1-old (aside): absent\n"),
            std::string::npos)
      << found.output;
  EXPECT_NE(found.output.find("in .qv3.kitprune-commit: qv3.b02 (target): recorded old; "
                              ".qv3.b02.kitprune-1 (staging): recorded new; "
                              ".qv3.b02.kitprune-1-old (aside): absent\n"),
            std::string::npos)
      << found.output;

  Invocation check_json = check;
  check_json.words = {"check", "--json", "qv3"};
  const Outcome found_json = run_in_directory(check_json, directory);
  EXPECT_EQ(found_json.status, 1);
  EXPECT_NE(found_json.output.find("{\"kind\":\"unfinished\",\"file\":\".qv3.kitprune-commit\","
                                   "\"record\":null,\"text\":\"unfinished replacement of the set, "
                                   "recorded in .qv3.kitprune-commit; the set is half replaced: "
                                   "kitset recover (or any kitprune run on the set) completes "
                                   "it\"}"),
            std::string::npos)
      << found_json.output;
  EXPECT_NE(
      found_json.output.find("{\"kind\":\"record-entry\",\"file\":\"qv3.b01\",\"record\":null,"
                             "\"text\":\"in .qv3.kitprune-commit: qv3.b01 (target): recorded new"),
      std::string::npos)
      << found_json.output;
}

// A run killed between two moves of its commit leaves a set that is neither old nor new:
// check finds the unfinished replacement, recover completes it, and then check is clean.
TEST(KitsetRecoverTest, CompletesTheReplacementOfAKilledRun) {
  ASSERT_TRUE(std::filesystem::exists(fault_runner())) << "build fault_runner first";
  // Where the second move of a clean run's commit comes.
  Invocation probe;
  probe.program = fault_runner();
  probe.words = {"qv3", "qv3", "EDITOR"};
  probe.sets = {{"qv3", kRecoverSet}};
  probe.environment = {{"KITPRUNE_COUNT_FILE", "calls"}};
  const Outcome clean = run_in_fresh_directory(probe);
  ASSERT_EQ(clean.status, 0) << clean.output;
  const int second_move = second_exchange(clean.files.at("calls"));
  ASSERT_GT(second_move, 0);
  std::map<std::string, std::string> expected = clean.files;
  expected.erase("calls");

  Invocation killed = probe;
  killed.environment = {{"KITPRUNE_KILL_CALL", std::to_string(second_move)}};
  killed.keep_directory = true;
  const Outcome cut = run_in_fresh_directory(killed);
  ASSERT_EQ(cut.signal, SIGKILL);
  ASSERT_NE(cut.files.count(".qv3.kitprune-commit"), 0u);

  Invocation check;
  check.program = KITSET_BINARY;
  check.words = {"check", "qv3"};
  expect_unfinished_found(check, cut.directory);

  Invocation recover = check;
  recover.words = {"recover", "qv3"};
  const Outcome recovered = run_in_directory(recover, cut.directory);
  EXPECT_EQ(recovered.status, 0) << recovered.errors;
  EXPECT_EQ(recovered.output.rfind("completed the replacement of qv3 that a run left "
                                   "unfinished\n",
                                   0),
            0u)
      << recovered.output;
  EXPECT_EQ(recovered.errors, "");
  EXPECT_EQ(recovered.files, expected);

  const Outcome again = run_in_directory(recover, cut.directory);
  EXPECT_EQ(again.output, "nothing to complete for qv3\n");
  EXPECT_EQ(run_in_directory(check, cut.directory).status, 0);
  remove_run_directory(cut.directory);
}

// A set that a run holds (its lock taken by this test process) is not touched by recover.
TEST(KitsetRecoverTest, RefusesASetInUse) {
  Invocation placed;
  placed.program = KITSET_BINARY;
  placed.words = {"--version"};
  placed.sets = {{"qv3", kRecoverSet}};
  placed.files = {{".qv3.kitprune-commit", "kitprune commit 1\nend\n"}};
  placed.keep_directory = true;
  const Outcome made = run_in_fresh_directory(placed);
  const std::string lock = made.directory + "/.qv3.kitprune-lock";
  const int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Invocation recover;
  recover.program = KITSET_BINARY;
  recover.words = {"recover", "qv3"};
  const Outcome refused = run_in_directory(recover, made.directory);
  close(fd);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.output, "");
  // The holder is this test's process, and the reason names it.
  EXPECT_EQ(refused.errors,
            "kitset: qv3: another run holds the set (process " + std::to_string(getpid()) + ")\n");
  EXPECT_EQ(refused.files.count(".qv3.kitprune-commit"), 1u);
  remove_run_directory(made.directory);
}

}  // namespace
}  // namespace kitprune::testing
