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

#include "platform/platform.h"
#include "support/fault_platform.h"

int kitset_entry(int argc, char** argv);

int main(int argc, char** argv) {
  kitprune::prepare_process();
  static kitprune::FaultPlatform faults(kitprune::posix_platform());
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
  kitprune::set_platform(faults.pieces());
  return kitset_entry(argc, argv);
}
