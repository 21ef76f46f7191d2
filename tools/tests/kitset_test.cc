// The kitset program seen from outside: its command line, the status every verb follows,
// its version and help, run as a built binary in a fresh directory, with the exact bytes
// they show and their exit status.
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

}  // namespace
}  // namespace kitprune::testing
