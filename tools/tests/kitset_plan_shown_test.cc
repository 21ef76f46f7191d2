// kitset plan seen from outside: what a prompted run in place would do, with the set left
// as it was.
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

}  // namespace
}  // namespace kitprune::testing
