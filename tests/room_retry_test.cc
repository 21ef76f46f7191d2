// A write of a staged output file that finds the file system full while the set's kept
// generation stands: the generation, which the commit would drop anyway, goes, and the write
// is tried once more; the run then ends as a run with room does. A full file system
// anywhere else (the scratch copies) ends the run as before, the set and its generation as
// they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSet =
    "app 7 EDITOR The editor\napp 12 MAILER The mailer\napp 9 VIEWER The viewer\n"
    "cmd EDIT 25 7\ncmd MAIL 26 12\ncmd VIEW 25 9\ncmd SAVE 1\nmenu FILE File\n"
    "b04 LOGIC\nb06 TABLE\n";
const std::vector<std::string> kSecond = {"qv3", "qv3", "MAILER"};

// The set after a first run that removed EDITOR in place, its generation standing.
std::string after_first_run() {
  const std::string directory = make_directory();
  place(directory, set_files("qv3", kSet));
  Invocation first;
  first.words = {"qv3", "qv3", "EDITOR"};
  EXPECT_EQ(run_in_directory(first, directory).status, 0);
  return directory;
}

int write_calls_of_the_second_run() {
  const std::string directory = after_first_run();
  const std::string count = directory + ".count";
  Background run(fault_runner(), kSecond, directory, {{"KITPRUNE_COUNT_FILE", count}});
  EXPECT_EQ(run.go_on_and_wait(), 0) << run.output();
  std::ifstream in(count);
  std::string line;
  int writes = 0;
  while (std::getline(in, line)) writes += line.rfind("write_at ", 0) == 0;
  fs::remove_all(directory);
  fs::remove(count);
  return writes;
}

TEST(RoomRetryTest, AFullFileSystemAtAStagedWriteTakesTheGenerationsRoom) {
  const int writes = write_calls_of_the_second_run();
  ASSERT_GT(writes, 2);
  const Files done = result_of_removing(kSet, {"EDITOR", "MAILER"}, true);
  int retried = 0, failed = 0;
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " full");
    const std::string directory = after_first_run();
    const Files before = files_in_with_generation(directory);
    const Files first_set = set_in(directory, "qv3");
    Background run(fault_runner(), kSecond, directory,
                   {{"KITPRUNE_FAIL_OPERATION", "write_at"},
                    {"KITPRUNE_FAIL_CALL", std::to_string(n)},
                    {"KITPRUNE_FAIL_ERRNO", "ENOSPC"}});
    const int status = run.go_on_and_wait();
    const std::string said = run.output();
    const bool dropped = said.find("dropped the kept previous generation") != std::string::npos;
    if (status == 0 && dropped) {
      EXPECT_EQ(set_in(directory, "qv3"), done);
      // The new generation is the first run's set, which this run replaced.
      const Files kept = generation_in(directory);
      ASSERT_EQ(kept.count(".qv3.b01.kitprune-prev"), 1u) << said;
      EXPECT_EQ(kept.at(".qv3.b01.kitprune-prev"), first_set.at(".b01")) << said;
      retried += 1;
    } else if (status == 0) {
      // The new generation's description found no room: the set is done, without one.
      EXPECT_EQ(set_in(directory, "qv3"), done);
      EXPECT_NE(said.find("no generation of qv3 is kept this time"), std::string::npos) << said;
      EXPECT_TRUE(generation_in(directory).empty()) << said;
    } else {
      EXPECT_EQ(status, 255) << said;
      EXPECT_FALSE(dropped) << said;
      EXPECT_EQ(files_in_with_generation(directory), before) << said;
      failed += 1;
    }
    fs::remove_all(directory);
  }
  EXPECT_GT(retried, 0);
  EXPECT_GT(failed, 0);
  std::cout << writes << " writes: " << retried << " tried again without the generation, " << failed
            << " failed as before\n";
}

}  // namespace
}  // namespace kitprune::testing
