// A fixture for unit tests that reach the file system and the console: each test runs in a
// fresh temporary directory (its current directory) with a FaultPlatform that captures the
// console, and an end of the process becomes a ProcessEnded exception.
#ifndef KITPRUNE_TESTS_SUPPORT_TEST_ENV_H_
#define KITPRUNE_TESTS_SUPPORT_TEST_ENV_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "run/end_of_work.h"
#include "support/fault_platform.h"

namespace kitprune::testing {

class RecordTest : public ::testing::Test {
 protected:
  RecordTest();
  ~RecordTest() override;

  // Console output so far (exact bytes, CR LF included).
  const std::string& output() {
    flush_console();
    return fs_.output;
  }
  // Standard input for the code under test.
  void set_input(std::string bytes, bool keyboard = false) {
    fs_.use_memory_console(std::move(bytes), keyboard);
  }

  // Files of the temporary directory, relative to it.
  void write_file(const std::string& name, const std::string& bytes);
  std::string read_file(const std::string& name) const;
  bool file_exists(const std::string& name) const;
  // Names in the directory, sorted, hidden ones included.
  std::vector<std::string> files() const;
  const std::string& directory() const { return directory_; }

  FaultPlatform fs_;
  // The locks a test takes as a run would hold them, to the end of the process (or of the
  // test), and that end, as a run has it.
  SetLocks locks_;

 private:
  EndOfWork end_{locks_};
  std::string directory_;
  std::string previous_directory_;
};

// Runs `statement`, which must end the process; gives its exit status as a parent process
// sees it (255 for -1), or kReturned when the statement returned instead.
inline constexpr int kReturned = -100;
template <typename F>
int exit_status_of(F&& statement) {
  try {
    statement();
  } catch (const ProcessEnded& ended) {
    return ended.status;
  }
  return kReturned;
}

// The channels open now.
int open_channel_count();

// A record of `length` bytes: `text` blank-padded (or cut).
std::string record(const std::string& text, std::size_t length);

}  // namespace kitprune::testing

#endif  // KITPRUNE_TESTS_SUPPORT_TEST_ENV_H_
