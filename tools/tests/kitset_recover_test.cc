// kitset recover seen from outside: a run killed between two moves of its commit, found
// by check and completed by recover, and a set in use left alone.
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
