// kitset plan and its private folder: it needs room for what the run writes, not for a
// copy of the set; a killed plan's folder goes with the next plan, a live one's stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSet = "app 1 A\napp 2 B\ncmd X 25 1\ncmd Y 25 2\nmenu M\n";
const std::string kPlanOfA =
    "app record=1 number=1 name=\"A\"\ncmd record=2 name=\"X\" kind=25 app=1\nwrites yes\n"
    "index entries=2\n";

// The set of kSet with its copied files far larger than the run's own writes.
std::map<std::string, std::string> large_set() {
  std::map<std::string, std::string> files = set_files("s", kSet);
  files["s.b04"] = std::string(32 * 40000, 'L');
  files["s.b06"] = std::string(16 * 80000, 'T');
  return files;
}

std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether this test may mount a small tmpfs in a mount namespace of its own.
bool can_mount_small_tmpfs() {
  if (geteuid() != 0) return false;
  Invocation probe;
  probe.program = "/bin/sh";
  probe.words = {"-c",
                 "command -v unshare >/dev/null && unshare -m sh -c "
                 "'mkdir t && mount -t tmpfs -o size=64k tmpfs t'"};
  const Outcome outcome = run_in_fresh_directory(probe);
  return outcome.failure.empty() && outcome.status == 0;
}

// kitset plan with a tmpfs of `size` as TMPDIR, in a mount namespace of its own.
Outcome plan_with_small_tmpdir(const std::string& size,
                               const std::map<std::string, std::string>& files,
                               const std::vector<std::string>& names) {
  Invocation plan;
  plan.program = "/bin/sh";
  std::string command = "mkdir tmp && unshare -m sh -c 'mount -t tmpfs -o size=" + size +
                        " tmpfs tmp && TMPDIR=$PWD/tmp \"$0\" plan s \"$@\"; status=$?; "
                        "ls -A tmp; exit $status' " KITSET_BINARY;
  for (const std::string& name : names) command += " " + name;
  plan.words = {"-c", command};
  plan.files = files;
  return run_in_fresh_directory(plan);
}

// A TMPDIR far smaller than the set: the set's files are read where they stand, and only
// what the run writes itself takes room there; nothing is left in it.
TEST(KitsetPlanSpaceTest, WorksWithATmpdirSmallerThanTheSet) {
  if (!can_mount_small_tmpfs()) GTEST_SKIP() << "needs root, unshare and tmpfs for a small TMPDIR";
  const std::map<std::string, std::string> files = large_set();
  const Outcome outcome = plan_with_small_tmpdir("256k", files, {"A"});
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.output, kPlanOfA);  // and `ls -A` of the TMPDIR showed nothing
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.files, files);
}

// Where the run's own writes do not fit, the plan says so in one line and leaves nothing.
TEST(KitsetPlanSpaceTest, SaysInOneLineWhenItLacksRoom) {
  if (!can_mount_small_tmpfs()) GTEST_SKIP() << "needs root, unshare and tmpfs for a small TMPDIR";
  // The commands that stay are written anew: far more than 64 KiB.
  std::string description = "app 1 A\napp 2 B\ncmd X 25 1\n";
  for (int i = 0; i < 600; ++i) description += "cmd C" + std::to_string(i) + " 25 2\n";
  const std::map<std::string, std::string> files = set_files("s", description);
  const Outcome outcome = plan_with_small_tmpdir("64k", files, {"A"});
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output.substr(0, 200), "");
  const std::string start = "kitset: no room for the plan's own files in ";
  const std::string end = ": No space left on device\n";
  EXPECT_EQ(outcome.errors.rfind(start, 0), 0u) << outcome.errors;
  EXPECT_TRUE(outcome.errors.ends_with(end)) << outcome.errors;
  EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.files, files);
}

// What dead plans left is removed, whatever its age; a folder whose lock a live plan holds
// stays, and so does one of another user, and one whose name only begins as a plan's does
// (another program's, empty).
TEST(KitsetPlanFolderTest, ALaterPlanRemovesWhatDeadPlansLeft) {
  Invocation plan;
  plan.program = KITSET_BINARY;
  plan.words = {"plan", "s", "A"};
  plan.sets = {{"s", kSet}};
  plan.files = {{"tmp/kitset-plan-dead01/lock", ""},
                {"tmp/kitset-plan-dead01/data", "written by the run"},
                {"tmp/kitset-plan-live01/lock", ""},
                {"tmp/kitset-plan-live01/data", "still in use"},
                {"tmp/kitset-plan-other1/lock", ""},
                {"tmp/kitset-plan-nolock/data", "a plan of another kind"},
                {"tmp/unrelated", "kept"}};
  int live_lock = -1;
  plan.prepare = [&](const std::string& directory) {
    mkdir((directory + "/tmp/kitset-plan-empty1").c_str(), 0700);
    mkdir((directory + "/tmp/kitset-plan-test12345678").c_str(), 0700);
    if (geteuid() == 0) {
      // Another user's folder (nobody's) is never this plan's to clear.
      chown((directory + "/tmp/kitset-plan-other1").c_str(), 65534, 65534);
      chown((directory + "/tmp/kitset-plan-other1/lock").c_str(), 65534, 65534);
    }
    live_lock = open((directory + "/tmp/kitset-plan-live01/lock").c_str(), O_RDONLY);
    flock(live_lock, LOCK_EX);
  };
  plan.keep_directory = true;
  plan.environment = {{"TMPDIR", std::nullopt}};
  // TMPDIR is the directory's own tmp, which the harness knows only once it exists.
  plan.program = "/bin/sh";
  plan.words = {"-c", "TMPDIR=$PWD/tmp exec " KITSET_BINARY " plan s A"};
  const Outcome outcome = run_in_fresh_directory(plan);
  close(live_lock);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, kPlanOfA);
  EXPECT_EQ(outcome.errors, "");
  std::vector<std::string> expected = {"kitset-plan-live01", "kitset-plan-nolock",
                                       "kitset-plan-test12345678", "unrelated"};
  if (geteuid() == 0) expected.insert(expected.begin() + 2, "kitset-plan-other1");
  EXPECT_EQ(entries_of(outcome.directory + "/tmp"), expected);
  EXPECT_EQ(outcome.files.count("tmp/kitset-plan-live01/data"), 1u);
  remove_run_directory(outcome.directory);
}

// A plan killed before any of its file-system calls leaves at most its folder, which the
// next plan removes; the set is never touched.
TEST(KitsetPlanFolderTest, AKilledPlansFolderGoesWithTheNextPlan) {
  const std::string directory = [] {
    Invocation placed;
    placed.program = KITSET_BINARY;
    placed.words = {"--version"};
    placed.sets = {{"s", kSet}};
    placed.files = {{"tmp/.keep", ""}};
    placed.keep_directory = true;
    return run_in_fresh_directory(placed).directory;
  }();
  const std::map<std::string, std::string> set = set_files("s", kSet);
  Invocation counted;
  counted.program = "/bin/sh";
  counted.words = {
      "-c", "TMPDIR=$PWD/tmp KITPRUNE_COUNT_FILE=$PWD/calls exec " KITSET_FAULT_RUNNER " plan s A"};
  const Outcome clean = run_in_directory(counted, directory);
  ASSERT_EQ(clean.output, kPlanOfA) << clean.errors;
  std::istringstream log(clean.files.at("calls"));
  std::string word;
  int calls = 0;
  log >> word >> calls;
  ASSERT_GT(calls, 10);
  fs::remove(directory + "/calls");
  int left = 0;
  for (int call = 1; call <= calls; ++call) {
    SCOPED_TRACE("killed before call " + std::to_string(call));
    Invocation killed;
    killed.program = "/bin/sh";
    killed.words = {"-c", "TMPDIR=$PWD/tmp KITPRUNE_KILL_CALL=" + std::to_string(call) +
                              " exec " KITSET_FAULT_RUNNER " plan s A"};
    const Outcome cut = run_in_directory(killed, directory);
    EXPECT_EQ(cut.signal, SIGKILL);
    if (entries_of(directory + "/tmp").size() > 1) ++left;
    Invocation next;
    next.program = "/bin/sh";
    next.words = {"-c", "TMPDIR=$PWD/tmp exec " KITSET_BINARY " plan s A"};
    const Outcome after = run_in_directory(next, directory);
    EXPECT_EQ(after.output, kPlanOfA);
    EXPECT_EQ(entries_of(directory + "/tmp"), std::vector<std::string>{".keep"});
    std::map<std::string, std::string> expected = set;
    expected["tmp/.keep"] = "";
    EXPECT_EQ(after.files, expected);
  }
  // Most kill points come while the folder stands: the sweep did test its removal.
  EXPECT_GT(left, calls / 2);
  remove_run_directory(directory);
}

}  // namespace
}  // namespace kitprune::testing
