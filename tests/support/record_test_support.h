// Helpers for the record layer's tests: a real second process that holds a file, and a
// child process that runs a check without the power to override file permissions.
#ifndef KITPRUNE_TESTS_SUPPORT_RECORD_TEST_SUPPORT_H_
#define KITPRUNE_TESTS_SUPPORT_RECORD_TEST_SUPPORT_H_

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kitprune::testing {

// A `sleep 60` that holds `path` open on its descriptor 3 (opened with `flags`, locked
// with flock when `lock`), as `sleep 60 3<path` would. Killed by its pid at the end.
class HeldByChild {
 public:
  HeldByChild(const std::string& path, int flags, bool lock = false) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      int report = pipe_fds[1];
      if (report == 3) report = fcntl(3, F_DUPFD_CLOEXEC, 10);
      int fd = open(path.c_str(), flags, 0644);
      int error = fd < 0 ? errno : 0;
      if (error == 0 && lock && flock(fd, LOCK_EX | LOCK_NB) != 0) error = errno;
      if (error == 0 && fd != 3 && dup2(fd, 3) != 3) error = errno;
      if (error == 0) {
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        error = errno;
      }
      (void)!write(report, &error, sizeof error);
      _exit(127);
    }
    ::close(pipe_fds[1]);
    if (pid_ < 0) {
      ::close(pipe_fds[0]);
      return;
    }
    // The report pipe closes at the exec: then the file is held.
    int error = 0;
    ssize_t got;
    do {
      got = read(pipe_fds[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    holding_ = got == 0;
    if (!holding_) stop();
  }
  ~HeldByChild() { stop(); }
  HeldByChild(const HeldByChild&) = delete;
  HeldByChild& operator=(const HeldByChild&) = delete;

  bool holding() const { return holding_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    holding_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Runs `check` in a forked child that has lost CAP_DAC_OVERRIDE, so that directory and file
// permissions bind it although it runs as root. The child's answer comes back as its exit
// status: true when `check` returned true.
template <typename F>
bool without_dac_override(F&& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(2);
    const unsigned bit = 1u << CAP_DAC_OVERRIDE;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0) _exit(3);
    bool ok = false;
    try {
      ok = check();
    } catch (...) {
      _exit(4);
    }
    _exit(ok ? 0 : 1);
  }
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kitprune::testing

#endif  // KITPRUNE_TESTS_SUPPORT_RECORD_TEST_SUPPORT_H_
