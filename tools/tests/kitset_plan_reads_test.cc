// kitset plan reads the set as the next run will: under the set's lock, taken as a reader
// takes it and tried again while a replacement is under way; a set held by a run gets that
// run's refusal; a standing record of an unfinished replacement is completed first, in the
// plan's own space, without touching the set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kWriter = {"qv3", "qv3", "EDITOR"};
const std::vector<std::string> kPlan = {"plan", "qv3", "MAILER"};

std::string demo() { return read_whole(DEMO_DESCRIPTION); }

std::string fresh_set() {
  const std::string directory = make_directory();
  place(directory, set_files("qv3", demo()));
  return directory;
}

Outcome plan_in(const std::string& directory) {
  Invocation plan;
  plan.program = KITSET_BINARY;
  plan.words = kPlan;
  return run_in_directory(plan, directory);
}

// The plan on the set as it was, and on the set less EDITOR.
struct Plans {
  std::string old_set, new_set;
};
const Plans& plans() {
  static const Plans p = [] {
    Plans result;
    const std::string directory = fresh_set();
    result.old_set = plan_in(directory).output;
    Invocation writer;
    writer.words = kWriter;
    EXPECT_EQ(run_in_directory(writer, directory).status, 0);
    result.new_set = plan_in(directory).output;
    fs::remove_all(directory);
    return result;
  }();
  return p;
}

// An in-place run killed after it moved the new ".b01" into place: its record stands, with
// the old ".b02" and ".b05" still at their names.
std::string killed_after_the_first_move() {
  const std::vector<std::string> calls = calls_of_a_clean_run(kWriter, demo());
  const int second_move = call_number(calls, "exchange", 2);
  EXPECT_GT(second_move, 0);
  const std::string directory = fresh_set();
  Invocation killed;
  killed.program = fault_runner();
  killed.words = kWriter;
  killed.environment = {{"KITPRUNE_KILL_CALL", std::to_string(second_move)}};
  run_in_directory(killed, directory);
  EXPECT_TRUE(fs::exists(directory + "/.qv3.kitprune-commit"));
  // The killed run's lock file goes with the next holder of the lock, a plan as well.
  fs::remove(directory + "/.qv3.kitprune-lock");
  return directory;
}

TEST(KitsetPlanReadsTest, AStandingRecordIsCompletedFirstAsTheNextRunCompletesIt) {
  ASSERT_NE(plans().old_set, plans().new_set);
  const std::string directory = killed_after_the_first_move();
  const Files before = files_in(directory);
  const Outcome planned = plan_in(directory);
  EXPECT_EQ(planned.status, 0) << planned.errors;
  EXPECT_EQ(planned.errors, "");
  // Nothing of the set, its record or its staging files touched; no lock file left.
  EXPECT_EQ(files_in(directory), before);
  // What the run plans after it completed the replacement, as kitset recover completes it.
  Invocation recover;
  recover.program = KITSET_BINARY;
  recover.words = {"recover", "qv3"};
  ASSERT_EQ(run_in_directory(recover, directory).status, 0);
  EXPECT_EQ(planned.output, "completes earlier-replacement\n" + plans().new_set);
  EXPECT_EQ(plan_in(directory).output, plans().new_set);
  fs::remove_all(directory);
}

// A record the run would not obey: the plan fails with the run's own reason, and the set,
// with the record, stays as it is.
TEST(KitsetPlanReadsTest, ARecordTheRunRefusesIsRefusedWithTheSameReason) {
  const std::string directory = killed_after_the_first_move();
  chmod((directory + "/.qv3.kitprune-commit").c_str(), 0666);
  const Files before = files_in(directory);
  const Outcome planned = plan_in(directory);
  EXPECT_EQ(files_in(directory), before);
  Invocation run;
  run.words = {"qv3", "qv3"};
  run.input = "MAILER\n\n";
  const Outcome real = run_in_directory(run, directory);
  ASSERT_EQ(real.status, 255);
  ASSERT_NE(real.errors, "");
  EXPECT_EQ(planned.status, 2);
  // Each line of the real run's reasons, as the plan shows the run's lines.
  std::string reasons = real.errors;
  while (!reasons.empty()) {
    const std::size_t end = reasons.find('\n');
    const std::string line = reasons.substr(0, end);
    EXPECT_NE(planned.output.find("run-fails \"" + line + "\""), std::string::npos)
        << planned.output;
    reasons.erase(0, end == std::string::npos ? end : end + 1);
  }
  EXPECT_EQ(files_in(directory), before);
  fs::remove_all(directory);
}

// A set that a run holds stays held: the plan gets the refusal that run's user would get.
TEST(KitsetPlanReadsTest, AHeldSetIsRefusedAsTheRunIsRefused) {
  const std::string directory = fresh_set();
  Background holder(fault_runner(), kWriter, directory,
                    {{"KITPRUNE_STOP_AT", "claim_exclusive:1"}});
  ASSERT_TRUE(holder.wait_until_stopped()) << holder.output();
  const Outcome planned = plan_in(directory);
  EXPECT_EQ(planned.status, 2);
  EXPECT_EQ(planned.output.find("writes yes"), std::string::npos) << planned.output;
  EXPECT_NE(planned.output.find("run-fails \"Someone is using output binary files\"\n"
                                "run-fails \"1\"\n"),
            std::string::npos)
      << planned.output;
  EXPECT_NE(planned.output.find("another run holds the set (process " +
                                std::to_string(holder.pid()) + ")"),
            std::string::npos)
      << planned.output;
  EXPECT_EQ(holder.go_on_and_wait(), 0) << holder.output();
  fs::remove_all(directory);
}

// A plan started while a run in place commits, the run stopped at each call from its first
// staging file to its end and let go a little later: the plan waits for it and shows the set
// before or after, never fails.
TEST(KitsetPlanReadsTest, APlanDuringACommitWaitsForIt) {
  const std::vector<std::string> calls = calls_of_a_clean_run(kWriter, demo());
  const int first = call_number(calls, "create_new", 1, ".qv3.b0");
  ASSERT_GT(first, 0);
  int before = 0, after = 0;
  for (int n = first; n <= static_cast<int>(calls.size()); ++n) {
    SCOPED_TRACE("run stopped at call " + std::to_string(n) + ": " +
                 calls[static_cast<std::size_t>(n - 1)]);
    const std::string directory = fresh_set();
    Background writer(fault_runner(), kWriter, directory,
                      {{"KITPRUNE_STOP_AT", std::to_string(n)}});
    ASSERT_TRUE(writer.wait_until_stopped()) << writer.output();
    Background plan(KITSET_BINARY, kPlan, directory);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(writer.go_on_and_wait(), 0) << writer.output();
    EXPECT_EQ(plan.go_on_and_wait(), 0) << plan.output();
    const std::string shown = plan.output();
    EXPECT_TRUE(shown == plans().old_set || shown == plans().new_set) << shown;
    before += shown == plans().old_set;
    after += shown == plans().new_set;
    fs::remove_all(directory);
  }
  // Stopped while it held the set, the run went first every time.
  EXPECT_GT(after, 0);
  std::cout << before << " plans saw the set before the commit, " << after << " after it\n";
}

// A set of links is planned as the set they lead to: under that set's lock, and refused where
// the links lead to two sets.
TEST(KitsetPlanReadsTest, APlanThroughLinksReadsTheSetTheyLeadTo) {
  const std::string top = make_directory();
  const std::string real = top + "/real", links = top + "/links";
  fs::create_directory(real);
  fs::create_directory(links);
  place(real, set_files("qv3", demo()));
  for (int n = 1; n <= 6; ++n) {
    const std::string name = "qv3.b0" + std::to_string(n);
    fs::create_symlink("../real/" + name, links + "/" + name);
  }
  Background holder(fault_runner(), kWriter, real, {{"KITPRUNE_STOP_AT", "claim_exclusive:1"}});
  ASSERT_TRUE(holder.wait_until_stopped()) << holder.output();
  const Outcome held = plan_in(links);
  EXPECT_EQ(held.status, 2);
  EXPECT_NE(
      held.output.find("another run holds the set (process " + std::to_string(holder.pid()) + ")"),
      std::string::npos)
      << held.output;
  EXPECT_EQ(holder.go_on_and_wait(), 0) << holder.output();
  EXPECT_EQ(plan_in(links).output, plans().new_set);

  fs::create_directory(top + "/other");
  place(top + "/other", set_files("qv3", demo()));
  fs::remove(links + "/qv3.b04");
  fs::create_symlink("../other/qv3.b04", links + "/qv3.b04");
  const Outcome refused = plan_in(links);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.output, "");
  EXPECT_NE(refused.errors.find("kitset: qv3.b04: leads to "), std::string::npos) << refused.errors;
  fs::remove_all(top);
}

}  // namespace
}  // namespace kitprune::testing
