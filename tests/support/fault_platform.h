// The doubles that tests put in the system's place, each standing in for one piece of the
// platform: a file system that counts and logs its calls and makes a chosen one fail (or an
// interrupt arrive there), the power model over it (power_model.h), the memory console, and
// a process whose end is a ProcessEnded exception the test can catch. FaultPlatform holds
// one of each and installs them together.
#ifndef KITPRUNE_TESTS_SUPPORT_FAULT_PLATFORM_H_
#define KITPRUNE_TESTS_SUPPORT_FAULT_PLATFORM_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/forwarding_platform.h"
#include "platform/memory_console.h"
#include "support/power_model.h"

namespace kitprune {

// Thrown by SimulatedProcess::exit_process when ends_by_exception is set.
struct ProcessEnded {
  int status;  // as a parent process sees it: 0-255
};

// The process, with interrupts a test makes up and an end that can be thrown.
class SimulatedProcess : public ForwardingProcessControl {
 public:
  explicit SimulatedProcess(ProcessControl* base) : ForwardingProcessControl(base) {}

  bool ends_by_exception = true;
  // Called first at the end of the process.
  std::function<void()> before_end;

  // An interrupt signal arrives (it is pending until acted on, or forgotten).
  void simulate_interrupt(int signal_number) { simulated_ = signal_number; }
  int simulated_interrupt() const { return simulated_; }

  int pending_interrupt() override;
  void clear_simulated_interrupt() override { simulated_ = 0; }
  [[noreturn]] void exit_process(int status) override;
  // With ends_by_exception: ProcessEnded with the status a shell gives a process killed by
  // SIGPIPE (141).
  [[noreturn]] void end_as_broken_pipe() override;

 private:
  int simulated_ = 0;
};

// The console device of a test: the system's console, or the memory console in its place;
// a read finds a made-up interrupt as a real read finds a real one.
class FaultConsole : public ForwardingConsoleDevice {
 public:
  FaultConsole(ConsoleDevice* base, const SimulatedProcess* process)
      : ForwardingConsoleDevice(base), process_(process) {}

  MemoryConsole memory;
  bool in_memory = false;

  int write_console(const char* data, std::size_t n) override;
  void write_error_console(const char* data, std::size_t n) override;
  int read_console(char* buffer, std::size_t n, std::size_t* got) override;
  bool console_input_is_terminal() override;
  bool console_output_is_terminal() override;
  void unread_console(std::size_t n) override;

 private:
  ConsoleDevice& in_use() { return in_memory ? static_cast<ConsoleDevice&>(memory) : *base(); }
  const SimulatedProcess* process_;
};

// The file system of a test: forwards every call to another one, counts and logs it, and
// makes a chosen call fail (or an interrupt arrive at it, or the process stop there).
class FaultFileSystem : public ForwardingFileSet {
 public:
  // `process`: where the interrupts that arrive at a call go.
  FaultFileSystem(const Platform& base, SimulatedProcess* process)
      : ForwardingFileSet(base), process_(process) {}

  // The n-th file-system call from now on (1-based) fails with `error`; 0 turns it off.
  void fail_call(int n, int error) { fail_at_ = calls_ + n, fail_error_ = error; }
  // One more call that fails as well, with the error of fail_call (two faults in one run).
  void also_fail_call(int n) { more_fail_at_.push_back(calls_ + n); }
  // The n-th call of the named operation ("write_at", "rename", ...) fails with `error`.
  void fail_operation(const std::string& operation, int n, int error);
  // Every call of the named operation fails with `error`, as on a file system that cannot do
  // it (an "exchange" refused with EINVAL); these calls are still counted and logged. Several
  // operations may be refused at once; an error of 0 refuses the operation no more.
  void refuse_operation(const std::string& operation, int error);
  // Each copy_file_range copies at most this many bytes, as when the system stops short;
  // 0: no limit.
  void limit_copies(std::size_t bytes) { copy_limit_ = bytes; }
  // Just before the n-th file-system call from now on, an interrupt signal arrives.
  void interrupt_at_call(int n, int signal_number) {
    interrupt_at_ = calls_ + n, interrupt_signal_ = signal_number;
  }
  // Just before the n-th file-system call from now on, the process is killed (SIGKILL), as
  // by a power cut or an impatient user.
  void kill_at_call(int n) { kill_at_ = calls_ + n; }
  // Just before the n-th file-system call from now on, the process stops (SIGSTOP) until a
  // SIGCONT: a run caught in the middle, for a second run to meet.
  // Several stops may be set: the process stops at each.
  void stop_at_call(int n) { stop_at_.push_back(calls_ + n); }
  // The same just before the n-th call of the named operation from now on.
  void stop_at_operation(const std::string& operation, int n) {
    stop_operations_.emplace_back(operation, n);
  }

  // File-system calls made so far, and their log: "operation path-or-descriptor".
  int calls() const { return calls_; }
  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Writes "calls N" and then the log, a call a line, to the file (with plain POSIX calls:
  // the count must not count itself).
  void write_count_file(const std::string& file) const;

  int open_existing(const std::string& path, bool writable, int* fd) override;
  int create_new(const std::string& path, unsigned mode, int* fd) override;
  int open_private(const std::string& path, int* fd) override;
  int open_no_follow(const std::string& path, int* fd) override;
  int truncate(int fd, std::uint64_t size) override;
  int set_mode(int fd, unsigned mode) override;
  int set_owner(int fd, unsigned owner, unsigned group) override;
  int read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset, std::size_t* got) override;
  int write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) override;
  int sync(int fd) override;
  int copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd, std::uint64_t to_offset,
                      std::size_t n, std::size_t* copied) override;
  int sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) override;
  int close(int fd) override;
  int stat_open(int fd, FileInfo* info) override;
  int stat_path(const std::string& path, bool follow_links, FileInfo* info) override;
  int remove(const std::string& path) override;
  int rename(const std::string& from, const std::string& to) override;
  int rename_noreplace(const std::string& from, const std::string& to) override;
  int exchange(const std::string& a, const std::string& b) override;
  int sync_directory_of(const std::string& path) override;
  int open_directory_of(const std::string& path, int* fd) override;
  int list_directory_of(const std::string& path, std::vector<std::string>* names) override;
  int resolve_directory_of(const std::string& path, std::string* directory) override;
  int resolve_path(const std::string& path, std::string* resolved) override;
  int make_private_directory(const std::string& prefix, std::string* path) override;
  int remove_directory(const std::string& path) override;
  int free_space_of(const std::string& path, std::uint64_t* bytes) override;
  int lock_exclusive(int fd) override;
  int lock_shared(int fd) override;
  int open_lock(const std::string& path, int* fd, bool* created) override;
  Status claim_exclusive(const std::string& path, int* handle, bool* held, bool tell_why) override;
  int lock_holders(int fd, std::vector<int>* pids) override;

 private:
  // Counts and logs one file-system call; a nonzero result is the injected failure.
  int enter(const char* operation, const std::string& subject);

  SimulatedProcess* process_;
  int calls_ = 0;
  int fail_at_ = 0;
  std::vector<int> more_fail_at_;
  int fail_error_ = 0;
  std::string fail_operation_;
  int fail_operation_left_ = 0;
  std::vector<std::pair<std::string, int>> refused_;
  std::size_t copy_limit_ = 0;
  int interrupt_at_ = 0;
  int kill_at_ = 0;
  std::vector<int> stop_at_;
  std::vector<std::pair<std::string, int>> stop_operations_;  // calls of it left to the stop
  int interrupt_signal_ = 0;
  std::vector<std::string> log_;
};

// One test's doubles, in front of `base`: the power model over the counting file system,
// the console and the process. Installed together with set_platform(pieces()).
class FaultPlatform : public FaultFileSystem {
 private:
  SimulatedProcess process_;
  FaultConsole console_;
  PowerModel power_;

 public:
  explicit FaultPlatform(const Platform& base);
  FaultPlatform(const FaultPlatform&) = delete;
  FaultPlatform& operator=(const FaultPlatform&) = delete;

  // Every piece of these doubles, for set_platform.
  Platform pieces();

  // Console in memory: the input bytes, whether input counts as a keyboard, and the output.
  void use_memory_console(std::string input, bool keyboard = false);
  std::string& output;        // standard output, with the memory console
  std::string& error_output;  // standard error, with the memory console
  int& console_write_error;   // when set, every memory-console write fails with it
  bool& ends_by_exception;
  // When set, the end of the process writes the count and the log of the calls to this file
  // (after the end of the work, so that its calls are counted too).
  std::string count_file;
  // Forgets a simulated interrupt (after the test has seen it end the process).
  void clear_interrupt() { process_.clear_simulated_interrupt(); }

  // The power model (power_model.h), counted in this file system's calls.
  void model_power_loss(const std::string& shadow_directory, const std::string& focus) {
    power_.model_power_loss(shadow_directory, focus);
  }
  void power_cut_at_call(int n, PowerKeep keep) { power_.power_cut_at_call(n, keep); }
  int pending_name_changes() const { return power_.pending_name_changes(); }
  int pending_at_cut() const { return power_.pending_at_cut(); }
  void power_cut(PowerKeep keep) { power_.power_cut(keep); }
  // Whether a power cut came: from then on the process reached nothing on the disk.
  bool power_was_cut() const { return power_.powered_off(); }
};

}  // namespace kitprune

#endif  // KITPRUNE_TESTS_SUPPORT_FAULT_PLATFORM_H_
