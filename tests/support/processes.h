// End-to-end helpers for tests that need more than one run at a time: directories and the
// files in them, runs in the background that stop at a chosen call and go on when told, and
// the log of a clean run's calls through the fault runner.
#ifndef KITPRUNE_TESTS_SUPPORT_PROCESSES_H_
#define KITPRUNE_TESTS_SUPPORT_PROCESSES_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kitprune::testing {

using Files = std::map<std::string, std::string>;

// The fault runner next to the program under test (tests/fault_runner in the build tree).
std::string fault_runner();
// A fresh private directory under the temporary directory.
std::string make_directory();
std::string read_whole(const std::string& path);
// The regular files of a directory (not below it), hidden ones included, the files of a sound kept
// generation left out (an unsound one stays, as any file left behind).
Files files_in(const std::string& directory);
// The files of the directory's sound kept generations.
Files generation_in(const std::string& directory);
// Every regular file of the directory.
Files files_in_with_generation(const std::string& directory);
void place(const std::string& directory, const Files& files);

// A process of the program under test (or any program) in the background, in `directory`,
// with its standard output and error kept in a file and standard input from /dev/null.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& words,
             const std::string& directory, const std::map<std::string, std::string>& env = {},
             int user = -1);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until the process has stopped itself; false when it ended instead.
  bool wait_until_stopped();
  // Lets it go on until it stops again (true) or ends (false).
  bool go_on_until_stopped();
  // Lets it go on and waits for its end: its exit status (-1 when a signal ended it).
  int go_on_and_wait();
  std::string output() const { return read_whole(output_); }
  pid_t pid() const { return pid_; }

 private:
  bool wait_for_stop_or_end();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string output_;
};

// The log of a clean run through the fault runner of `words` on the set `description` under
// the base name qv3: one line per file-system call, "operation subject".
std::vector<std::string> calls_of_a_clean_run(const std::vector<std::string>& words,
                                              const std::string& description);
// The number (1-based) of the n-th call of `operation` whose subject holds `subject`; 0 when
// there is none.
int call_number(const std::vector<std::string>& calls, const std::string& operation, int n,
                const std::string& subject = "");

// The files of the set `base` in `directory`, named by their extensions (".b01" ...).
Files set_in(const std::string& directory, const std::string& base);
// The files that a clean prompted run answered with `names` writes from the set qv3 of
// `description`: the set qv3 in place, or the new set "out" (by extension, as set_in gives
// them). Results are kept for the next test that asks.
Files result_of_removing(const std::string& description, const std::vector<std::string>& names,
                         bool in_place);

// Runs a command as another user (setpriv, no other groups) in `directory` with `input` on
// its standard input; its exit status.
int run_as(int user, const std::vector<std::string>& command, const std::string& directory,
           const std::string& input = "");

// Gives this test process mounts of its own (once), so that a file system it mounts is seen
// by it and its children only and goes away with it; false with *why where refused.
bool enter_private_mounts(std::string* why);

}  // namespace kitprune::testing

#endif  // KITPRUNE_TESTS_SUPPORT_PROCESSES_H_
