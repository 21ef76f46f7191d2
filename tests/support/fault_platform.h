// A Platform for tests: forwards file-system calls to another platform, counts and logs
// them, and makes a chosen call fail (or an interrupt arrive there). It can also take the
// console's place, so that a test feeds the input and reads the output as bytes, and it
// turns the end of the process into a ProcessEnded exception the test can catch.
#ifndef KITPRUNE_TESTS_SUPPORT_FAULT_PLATFORM_H_
#define KITPRUNE_TESTS_SUPPORT_FAULT_PLATFORM_H_

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/forwarding_platform.h"

namespace kitprune {

// Thrown by FaultPlatform::exit_process when ends_by_exception is set.
struct ProcessEnded {
  int status;  // as a parent process sees it: 0-255
};

// Thrown where a power cut stops the process in the middle of a call (with
// ends_by_exception); nothing of the process runs after it.
struct PowerCut {};

// Which of the name changes made since each directory's last flush a power cut leaves
// (a file system may write them out in any order): none, all, only the k-th (1-based, in
// the order they were made), or all but the k-th. Counted over the directory in focus only;
// those of other directories are lost.
struct PowerKeep {
  enum class Kind { none, all, only, all_but } kind = Kind::none;
  int k = 0;
};

class FaultPlatform : public ForwardingPlatform {
 public:
  explicit FaultPlatform(Platform* base) : ForwardingPlatform(base) {}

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
  // Power loss, as LevelDB's fault-injection environment models it. From the call of this
  // on, the platform keeps what a power cut would leave: each file's contents as of its last
  // flush, each directory's entries as of its last flush (a new file's own flush does not
  // make its name durable; what was there before counts as flushed). A file about to lose a
  // name gets another in `shadow_directory` (on the same file system), so that a cut can
  // bring it back.
  // `focus`: the directory whose name changes a PowerKeep counts.
  void model_power_loss(const std::string& shadow_directory, const std::string& focus);
  // Just before the n-th file-system call from now on, the power goes: the files and
  // directories are put back to what the model kept, and the process ends at once (with
  // ends_by_exception, by a PowerCut exception; from then on every call fails).
  void power_cut_at_call(int n, PowerKeep keep) { power_cut_at_ = calls_ + n, keep_ = keep; }
  // The name changes in the directory in focus since its last flush (at the last power cut,
  // before it).
  int pending_name_changes() const;
  int pending_at_cut() const { return pending_at_cut_; }
  // Puts the file system back as a power cut now would leave it.
  void power_cut(PowerKeep keep);

  // File-system calls made so far, and their log: "operation path-or-descriptor".
  int calls() const { return calls_; }
  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Forgets a simulated interrupt (after the test has seen it end the process).
  void clear_interrupt() { pending_signal_ = 0; }

  // Console in memory: the input bytes, whether input counts as a keyboard, and the output.
  void use_memory_console(std::string input, bool keyboard = false);
  std::string output;
  std::string error_output;     // standard error, with the memory console
  int console_write_error = 0;  // when set, every memory-console write fails with it
  bool ends_by_exception = true;
  // When set, the end of the process writes "calls N" and then the log, a call a line, to
  // this file (after every end-of-process action, so that their calls are counted too).
  std::string count_file;

  int open_existing(const std::string& path, bool writable, int* fd) override;
  int create_new(const std::string& path, unsigned mode, int* fd) override;
  int open_private(const std::string& path, int* fd) override;
  int open_no_follow(const std::string& path, int* fd) override;
  int lock_exclusive(int fd) override;
  int lock_shared(int fd) override;
  int open_lock(const std::string& path, int* fd, bool* created) override;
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
  int claim_exclusive(const std::string& path, int* handle, bool* held,
                      std::string* reason = nullptr) override;
  int lock_holders(int fd, std::vector<int>* pids) override;
  void release_exclusive(int handle) override;
  int write_console(const char* data, std::size_t n) override;
  void write_error_console(const char* data, std::size_t n) override;
  int read_console(char* buffer, std::size_t n, std::size_t* got) override;
  bool console_input_is_terminal() override;
  bool console_output_is_terminal() override;
  void unread_console(std::size_t n) override;
  int pending_interrupt() override;
  void clear_simulated_interrupt() override { clear_interrupt(); }
  [[noreturn]] void exit_process(int status) override;
  // With ends_by_exception: ProcessEnded with the status a shell gives a process killed by
  // SIGPIPE (141).
  [[noreturn]] void end_as_broken_pipe() override;

 private:
  // Counts and logs one file-system call; a nonzero result is the injected failure.
  int enter(const char* operation, const std::string& subject);
  void write_count_file() const;

  // The power-loss model.
  struct NameChange {
    enum class Kind { link, unlink, move, exchange } kind;
    std::string directory;
    std::string a, b;   // names in the directory (b: the new name of a move, or the other)
    std::string inode;  // of a link, and the file a move moved
    // A move into another directory, as one change (a journal writes a rename whole): its b
    // is a name there. It reaches the disk with the flush of either directory.
    std::string to_directory;
    bool touches(const std::string& d) const { return directory == d || to_directory == d; }
  };
  struct Inode {
    std::string durable;  // the contents as of the last flush
    std::string shadow;   // another name of the file, made before its last name goes
  };
  std::string directory_tracked(const std::string& path);
  std::string inode_tracked(const std::string& path, bool fresh);
  // Gives the file at `path` a name in the shadow directory before its name goes.
  void keep_before_it_goes(const std::string& path);
  void note_change(NameChange::Kind kind, const std::string& a, const std::string& b);
  void flush_directory(const std::string& directory);
  bool modelling_ = false;
  bool powered_off_ = false;
  int power_cut_at_ = 0;
  int pending_at_cut_ = 0;
  PowerKeep keep_;
  std::string shadow_;
  std::string focus_;
  int shadow_count_ = 0;
  std::map<std::string, Inode> inodes_;                                // by "device:inode"
  std::map<std::string, std::map<std::string, std::string>> durable_;  // directory -> names
  std::vector<NameChange> pending_;
  std::map<int, std::string> directory_fds_;
  // The descriptors handed out and not closed: a power cut closes them, as the end of the
  // process would, and later closes of them are no longer the system's.
  std::set<int> open_fds_;
  void opened(int error, int fd) {
    if (error == 0) open_fds_.insert(fd);
  }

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
  int pending_signal_ = 0;
  std::vector<std::string> log_;
  bool memory_console_ = false;
  std::string input_;
  std::size_t input_used_ = 0;
  bool keyboard_ = false;
};

}  // namespace kitprune

#endif  // KITPRUNE_TESTS_SUPPORT_FAULT_PLATFORM_H_
