// kitprune as it ships, but with a FaultPlatform between the program and the system, so that
// a test can make one chosen file-system call of a whole run fail, or an interrupt arrive
// just before it, and learn how many file-system calls the run made.
//
// Set by the environment (all optional; numbers are decimal):
//   KITPRUNE_FAIL_CALL=N[,M...] the N-th file-system call of the run fails (and the M-th) ...
//   KITPRUNE_FAIL_ERRNO=E       ... with errno E (a number or EIO, ENOSPC, EFBIG, ...; EIO)
//   KITPRUNE_FAIL_OPERATION=OP  with it, N counts only calls of OP ("write_at", "rename")
//   KITPRUNE_INTERRUPT_CALL=N   SIGINT arrives just before the N-th file-system call
//   KITPRUNE_KILL_CALL=N        the process is killed (SIGKILL) just before the N-th call
//   KITPRUNE_STOP_CALL=N        the process stops (SIGSTOP) just before the N-th call
//   KITPRUNE_STOP_OPERATION=OP  with it, N counts only calls of OP ("lock_exclusive")
//   KITPRUNE_STOP_AT=S[,S...]   stops at each S: "N" (the N-th call) or "OP:N" (the N-th
//                               call of OP); the process waits for a SIGCONT at each
//   KITPRUNE_REFUSE_OPERATION=OP[:E][,OP[:E]...]  every call of OP fails with errno E
//                               (EINVAL unless given), as where the file system cannot do
//                               it ("exchange", "copy_file_range:EXDEV"); such calls count
//   KITPRUNE_COUNT_FILE=PATH    at the end of the process: "calls N", then one line per call
// Console traffic and environment look-ups are not file-system calls and are not counted.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"
#include "run/arguments.h"
#include "run/command_line.h"
#include "run/run_program.h"
#include "support/fault_platform.h"

namespace {

constexpr int kBadConfiguration = 120;

[[noreturn]] void refuse_configuration(const char* name, const char* value) {
  std::fprintf(stderr, "fault_runner: bad value for %s: %s\n", name, value);
  std::_Exit(kBadConfiguration);
}

// Positive decimal numbers separated by commas; none when the variable is not set.
std::vector<int> numbers_from_environment(const char* name) {
  std::vector<int> numbers;
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return numbers;
  const char* p = value;
  for (;;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n < 1 || n > 100000000 || (*end != '\0' && *end != ',')) {
      refuse_configuration(name, value);
    }
    numbers.push_back(static_cast<int>(n));
    if (*end == '\0') return numbers;
    p = end + 1;
  }
}

// An errno value by its name or number; `name` is the variable it came from.
int error_named(const char* name, const char* value) {
  static const struct {
    const char* name;
    int error;
  } kNamed[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EFBIG", EFBIG},
                {"EDQUOT", EDQUOT}, {"EACCES", EACCES}, {"EPERM", EPERM},
                {"EROFS", EROFS},   {"EINTR", EINTR},   {"EBUSY", EBUSY},
                {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EINVAL", EINVAL},
                {"EXDEV", EXDEV},   {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}};
  for (const auto& named : kNamed) {
    if (std::string_view(value) == named.name) return named.error;
  }
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (*end != '\0' || n < 1 || n > 4095) refuse_configuration(name, value);
  return static_cast<int>(n);
}

int error_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return EIO;
  return error_named(name, value);
}

void configure(kitprune::FaultPlatform& faults) {
  faults.ends_by_exception = false;
  if (const char* path = std::getenv("KITPRUNE_COUNT_FILE")) faults.count_file = path;
  const int error = error_from_environment("KITPRUNE_FAIL_ERRNO");
  const std::vector<int> calls = numbers_from_environment("KITPRUNE_FAIL_CALL");
  const char* operation = std::getenv("KITPRUNE_FAIL_OPERATION");
  if (!calls.empty() && operation != nullptr && *operation != '\0') {
    if (calls.size() > 1)
      refuse_configuration("KITPRUNE_FAIL_CALL", "one number with an operation");
    faults.fail_operation(operation, calls[0], error);
  } else if (!calls.empty()) {
    faults.fail_call(calls[0], error);
    for (std::size_t i = 1; i < calls.size(); ++i) faults.also_fail_call(calls[i]);
  }
  if (const char* refusals = std::getenv("KITPRUNE_REFUSE_OPERATION");
      refusals != nullptr && *refusals != '\0') {
    std::string_view rest = refusals;
    while (!rest.empty()) {
      const std::string item(rest.substr(0, rest.find(',')));
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
      const std::size_t colon = item.find(':');
      if (item.empty() || colon == 0) refuse_configuration("KITPRUNE_REFUSE_OPERATION", refusals);
      const int refused = colon == std::string::npos
                              ? EINVAL
                              : error_named("KITPRUNE_REFUSE_OPERATION", item.c_str() + colon + 1);
      faults.refuse_operation(item.substr(0, colon), refused);
    }
  }
  const std::vector<int> interrupts = numbers_from_environment("KITPRUNE_INTERRUPT_CALL");
  if (interrupts.size() > 1) refuse_configuration("KITPRUNE_INTERRUPT_CALL", "more than one");
  if (!interrupts.empty()) faults.interrupt_at_call(interrupts[0], SIGINT);
  const std::vector<int> kills = numbers_from_environment("KITPRUNE_KILL_CALL");
  if (kills.size() > 1) refuse_configuration("KITPRUNE_KILL_CALL", "more than one");
  if (!kills.empty()) faults.kill_at_call(kills[0]);
  const std::vector<int> stops = numbers_from_environment("KITPRUNE_STOP_CALL");
  if (stops.size() > 1) refuse_configuration("KITPRUNE_STOP_CALL", "more than one");
  const char* stop_operation = std::getenv("KITPRUNE_STOP_OPERATION");
  if (!stops.empty() && stop_operation != nullptr && *stop_operation != '\0') {
    faults.stop_at_operation(stop_operation, stops[0]);
  } else if (!stops.empty()) {
    faults.stop_at_call(stops[0]);
  }
  if (const char* list = std::getenv("KITPRUNE_STOP_AT"); list != nullptr && *list != '\0') {
    std::string_view rest = list;
    while (!rest.empty()) {
      const std::string item(rest.substr(0, rest.find(',')));
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
      const std::size_t colon = item.find(':');
      char* end = nullptr;
      const char* number = item.c_str() + (colon == std::string::npos ? 0 : colon + 1);
      const long n = std::strtol(number, &end, 10);
      if (item.empty() || colon == 0 || end == number || *end != '\0' || n < 1) {
        refuse_configuration("KITPRUNE_STOP_AT", list);
      }
      if (colon == std::string::npos) {
        faults.stop_at_call(static_cast<int>(n));
      } else {
        faults.stop_at_operation(item.substr(0, colon), static_cast<int>(n));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kitprune::prepare_process();
  static kitprune::FaultPlatform faults(kitprune::posix_platform());
  configure(faults);
  kitprune::set_platform(faults.pieces());
  kitprune::RunContext context;
  kitprune::store_arguments(context.arguments, argc, argv);
  if (kitprune::handle_informational_words(argc, argv)) kitprune::end_process(0);
  kitprune::refuse_unusable_words(argc, argv);
  kitprune::run_program(context);
}
