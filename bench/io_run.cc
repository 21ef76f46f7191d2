// Runs a command and tells what it cost, as its parent sees it.
//
// Usage: io_run COMMAND [ARG ...]
//
// Prints one line on standard error: "wall SECONDS written BYTES rss KIB status STATUS". The
// bytes are what the command had written to the storage device (write_bytes minus
// cancelled_write_bytes of /proc/PID/io), read while it is a zombie: waited for with
// WNOWAIT, before it is reaped. The wall time runs from the fork to the end of the command;
// rss is its peak resident memory (this small program's own does not count over it).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: io_run COMMAND [ARG ...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "io_run: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return 1;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long write_bytes = -1, cancelled = -1;
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string name; io >> name;) {
    long long value = 0;
    io >> value;
    if (name == "write_bytes:") write_bytes = value;
    if (name == "cancelled_write_bytes:") cancelled = value;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr, "wall %.4f written %lld rss %ld status %d\n", wall, write_bytes - cancelled,
               usage.ru_maxrss, code);
  return 0;
}
