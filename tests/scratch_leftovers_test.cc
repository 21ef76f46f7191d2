// Scratch files left by killed runs: the next run clears them at its end, however it ends,
// and leaves alone what a live run holds or what the user named.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"

namespace kitprune::testing {
namespace {

const std::string kSet =
    "app 7 EDITOR text editor\n"
    "cmd EDIT 25 7\n"
    "menu MAIN\n";

// What a killed run leaves: its files as they were, unlocked.
const std::map<std::string, std::string> kLeftovers = {
    {"FOR040", std::string(82, 'x')},
    {"FOR041", std::string(249, 'y')},
    {"FOR050", std::string(82, 'z')},
    {"FOR051", ""},
};

std::map<std::string, std::string> with_leftovers(std::map<std::string, std::string> files) {
  files.insert(kLeftovers.begin(), kLeftovers.end());
  return files;
}

struct Ending {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  bool with_set;
  int status;
  std::string tail;  // the end of standard output
};

TEST(ScratchLeftoversTest, GoAtEveryEndingOfTheNextRun) {
  const std::vector<Ending> endings = {
      // Nothing removed: the run never needs FOR050 or FOR051.
      {"normal end", {"qv3", "qv3"}, "\n", true, 0, "(case sensitive):"},
      {"failure stop", {"qv3", "qv3"}, "", false, 255, "Program aborted.\r\n1\r\n"},
      {"error stop",
       {"qv3", "qv3"},
       "",
       true,
       255,
       "*ERR* IO-09 end of file on standard input\r\n"},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    Invocation invocation;
    invocation.words = e.words;
    invocation.input = e.input;
    invocation.files = kLeftovers;
    if (e.with_set) invocation.sets = {{"qv3", kSet}};
    const Outcome outcome = run_in_fresh_directory(invocation);
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.status, e.status);
    ASSERT_GE(outcome.output.size(), e.tail.size());
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - e.tail.size()), e.tail);
    const std::map<std::string, std::string> only_the_set =
        e.with_set ? set_files("qv3", kSet) : std::map<std::string, std::string>();
    EXPECT_EQ(outcome.files, only_the_set);
  }
}

TEST(ScratchLeftoversTest, AFileThatALiveRunHoldsStays) {
  // A process holds FOR050 under the lock that a live run holds on its scratch files.
  const std::string script =
      "sh -c 'exec 9<>FOR050 && flock -n 9 && : >locked && exec sleep 30' "
      "</dev/null >/dev/null 2>&1 &\n"
      "holder=$!\n"
      "n=0; while [ ! -e locked ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n"
      "[ -e locked ] || { kill $holder; exit 121; }\n"
      "rm -f locked\n"
      "\"$0\" qv3 qv3\nstatus=$?\nkill $holder\nexit $status\n";
  Invocation invocation;
  invocation.program = "/bin/sh";
  invocation.words = {"-c", script, default_program()};
  invocation.input.assign(1, '\n');  // (a literal here trips a false -Wrestrict at -O3)
  invocation.sets = {{"qv3", kSet}};
  invocation.files = kLeftovers;
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  ASSERT_NE(outcome.status, 121) << "the holder could not lock FOR050";
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  auto expected = set_files("qv3", kSet);
  expected["FOR050"] = kLeftovers.at("FOR050");
  EXPECT_EQ(outcome.files, expected);
}

TEST(ScratchLeftoversTest, NamesFromTheEnvironmentThatTheRunDidNotUseStay) {
  // With "50" and "51" set, FOR050 and FOR051 are no names of this run; the named files
  // may be the user's own, since nothing of this run was ever there.
  Invocation invocation;
  invocation.words = {"qv3", "qv3"};
  invocation.input = "\n";
  invocation.environment = {{"50", "mine.50"}, {"51", "sub/mine.51"}};
  invocation.sets = {{"qv3", kSet}};
  invocation.files = with_leftovers({{"mine.50", "the user's"}, {"sub/mine.51", "also"}});
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.status, 0);
  auto expected = set_files("qv3", kSet);
  expected["mine.50"] = "the user's";
  expected["sub/mine.51"] = "also";
  expected["FOR050"] = kLeftovers.at("FOR050");
  expected["FOR051"] = kLeftovers.at("FOR051");
  EXPECT_EQ(outcome.files, expected);
}

}  // namespace
}  // namespace kitprune::testing
