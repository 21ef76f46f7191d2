// kitset as it ships, but with a FaultPlatform between it and the system, so that a test
// can kill it just before a chosen file-system call and learn how many such calls it made.
// Set by the environment (optional; numbers are decimal):
//   KITPRUNE_KILL_CALL=N        the process is killed (SIGKILL) just before the N-th call
//   KITPRUNE_COUNT_FILE=PATH    at the end of the process: "calls N", then one line per call
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/fault_platform.h"
#include "records/platform.h"

int kitset_entry(int argc, char** argv);

namespace {

// Writes the count and the call log just before the process ends.
class CountingPlatform : public kitprune::FaultPlatform {
 public:
  using FaultPlatform::FaultPlatform;
  std::string count_file;

  [[noreturn]] void exit_process(int status) override {
    write_count_file();
    FaultPlatform::exit_process(status);
  }
  [[noreturn]] void end_as_broken_pipe() override {
    write_count_file();
    FaultPlatform::end_as_broken_pipe();
  }

 private:
  // Plain POSIX calls: the count must not count itself.
  void write_count_file() {
    if (count_file.empty()) return;
    std::string text = "calls " + std::to_string(calls()) + "\n";
    for (const std::string& line : log()) text.append(line).append("\n");
    const int fd = ::open(count_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  kitprune::prepare_process();
  static CountingPlatform faults(kitprune::posix_platform());
  faults.ends_by_exception = false;
  if (const char* path = std::getenv("KITPRUNE_COUNT_FILE")) faults.count_file = path;
  if (const char* kill = std::getenv("KITPRUNE_KILL_CALL"); kill != nullptr && *kill != '\0') {
    char* end = nullptr;
    const long n = std::strtol(kill, &end, 10);
    if (*end != '\0' || n < 1) {
      std::fprintf(stderr, "kitset_fault_runner: bad value for KITPRUNE_KILL_CALL: %s\n", kill);
      return 120;
    }
    faults.kill_at_call(static_cast<int>(n));
  }
  kitprune::set_platform(&faults);
  return kitset_entry(argc, argv);
}
