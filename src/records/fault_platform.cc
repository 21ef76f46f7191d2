/*
 * Sits between the program and ForwardingPlatform so that a chosen system call can fail, end or
 * stop the process, or raise an interrupt. File operations pass through enter first, which counts
 * and logs the call and gives the error to inject; on 0 the call goes on to the base class.
 * Console, interrupt and exit methods bypass enter, so they neither shift the call numbers nor
 * show in the log. With the memory console on, input comes from a string and output is collected
 * in strings.
 */
#include "records/fault_platform.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kitprune {

// Makes the n-th call of this operation from now on fail, once: 1 means the next one, 0 disarms
// it. The error is shared with the failures chosen by call number, so setting it here changes
// theirs too.
void FaultPlatform::fail_operation(const std::string& operation, int n, int error) {
  fail_operation_ = operation;
  fail_operation_left_ = n;
  fail_error_ = error;
}

// An earlier refusal of the same operation is dropped first, so the list holds one entry for a
// name and the latest error counts. An error of 0 therefore just lifts the refusal.
void FaultPlatform::refuse_operation(const std::string& operation, int error) {
  std::erase_if(refused_, [&](const auto& refused) { return refused.first == operation; });
  if (error != 0) refused_.emplace_back(operation, error);
}

// Starts reading at the front of the new input. Text already collected in output and error_output
// stays.
void FaultPlatform::use_memory_console(std::string input, bool keyboard) {
  memory_console_ = true;
  input_ = std::move(input);
  input_used_ = 0;
  keyboard_ = keyboard;
}

// Runs before the real operation, so a failure injected here means that nothing was done on disk.
// The order of the checks matters: the first one that gives an error returns, and the later ones
// do not see that call.
int FaultPlatform::enter(const char* operation, const std::string& subject) {
  ++calls_;
  log_.push_back(std::string(operation) + " " + subject);
  // SIGKILL cannot be caught, so the process ends with the operations before this one done and
  // this one not begun. A kill_at_ of 0 switches this off.
  if (kill_at_ != 0 && calls_ == kill_at_) ::kill(::getpid(), SIGKILL);
  // After SIGCONT the process goes on from here and the operation is still carried out.
  if (stop_at_ != 0 && calls_ == stop_at_) ::kill(::getpid(), SIGSTOP);
  // Fires once and does not fail the call itself. The signal stays noted for pending_interrupt and
  // read_console to find.
  if (interrupt_at_ != 0 && calls_ == interrupt_at_) {
    interrupt_at_ = 0;
    pending_signal_ = interrupt_signal_;
  }
  if (fail_at_ != 0 && calls_ == fail_at_) {
    fail_at_ = 0;
    return fail_error_;
  }
  // These call numbers use the same fail_error_ as the single one above, and the list is not used
  // up.
  if (std::find(more_fail_at_.begin(), more_fail_at_.end(), calls_) != more_fail_at_.end()) {
    return fail_error_;
  }
  // The name is compared before the countdown, so only calls of that operation lower it. With n =
  // 2 the first such call goes from 2 to 1 and passes, the second reaches 0 and fails, and the
  // third finds 0 and passes again.
  if (fail_operation_left_ > 0 && fail_operation_ == operation && --fail_operation_left_ == 0) {
    return fail_error_;
  }
  // Standing refusals come last and hold for every later call of the operation, but a one-time
  // failure due on the same call gives its own error instead.
  for (const auto& [refused, error] : refused_) {
    if (refused == operation) return error;
  }
  return 0;
}

// Returns from the method that uses it, before the base class is called. Output parameters keep
// what they had unless the method sets them ahead of this line.
#define KITPRUNE_ENTER(op, subject)                         \
  do {                                                      \
    if (int injected = enter(op, subject)) return injected; \
  } while (0)

int FaultPlatform::open_existing(const std::string& path, bool writable, int* fd) {
  KITPRUNE_ENTER("open_existing", path);
  // The base class has to be named here and in the methods below, or the method would call itself
  // without end.
  return ForwardingPlatform::open_existing(path, writable, fd);
}
int FaultPlatform::create_new(const std::string& path, unsigned mode, int* fd) {
  KITPRUNE_ENTER("create_new", path);
  return ForwardingPlatform::create_new(path, mode, fd);
}
int FaultPlatform::open_private(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_private", path);
  return ForwardingPlatform::open_private(path, fd);
}
int FaultPlatform::open_no_follow(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_no_follow", path);
  return ForwardingPlatform::open_no_follow(path, fd);
}
int FaultPlatform::lock_exclusive(int fd) {
  KITPRUNE_ENTER("lock_exclusive", std::to_string(fd));
  return ForwardingPlatform::lock_exclusive(fd);
}
int FaultPlatform::lock_shared(int fd) {
  KITPRUNE_ENTER("lock_shared", std::to_string(fd));
  return ForwardingPlatform::lock_shared(fd);
}
int FaultPlatform::open_lock(const std::string& path, int* fd, bool* created) {
  *created = false;
  // The flag is cleared ahead of this, so that an injected failure cannot leave the caller with an
  // old true.
  KITPRUNE_ENTER("open_lock", path);
  return ForwardingPlatform::open_lock(path, fd, created);
}
int FaultPlatform::set_mode(int fd, unsigned mode) {
  KITPRUNE_ENTER("set_mode", std::to_string(fd));
  return ForwardingPlatform::set_mode(fd, mode);
}
int FaultPlatform::set_owner(int fd, unsigned owner, unsigned group) {
  KITPRUNE_ENTER("set_owner", std::to_string(fd));
  return ForwardingPlatform::set_owner(fd, owner, group);
}
int FaultPlatform::truncate(int fd, std::uint64_t size) {
  KITPRUNE_ENTER("truncate", std::to_string(fd));
  return ForwardingPlatform::truncate(fd, size);
}
int FaultPlatform::read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
                           std::size_t* got) {
  KITPRUNE_ENTER("read_at", std::to_string(fd));
  return ForwardingPlatform::read_at(fd, buffer, n, offset, got);
}
int FaultPlatform::write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) {
  KITPRUNE_ENTER("write_at", std::to_string(fd));
  return ForwardingPlatform::write_at(fd, buffer, n, offset);
}
int FaultPlatform::sync(int fd) {
  KITPRUNE_ENTER("sync", std::to_string(fd));
  return ForwardingPlatform::sync(fd);
}
int FaultPlatform::copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd,
                                   std::uint64_t to_offset, std::size_t n, std::size_t* copied) {
  *copied = 0;
  KITPRUNE_ENTER("copy_file_range", std::to_string(from_fd) + " " + std::to_string(to_fd));
  // Forces short copies: with a limit of 5, a request for 12 bytes moves at most 5, and the caller
  // needs at least three calls. A limit of 0 leaves n as it is.
  if (copy_limit_ != 0) n = std::min(n, copy_limit_);
  return ForwardingPlatform::copy_file_range(from_fd, from_offset, to_fd, to_offset, n, copied);
}
int FaultPlatform::sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) {
  KITPRUNE_ENTER("sync_file_range", std::to_string(fd));
  return ForwardingPlatform::sync_file_range(fd, offset, n);
}
int FaultPlatform::close(int fd) {
  // The descriptor is released even when close reports an error, as on Linux.
  const int injected = enter("close", std::to_string(fd));
  // The macro would return before this and leak the descriptor, which is why enter is called
  // directly. An injected error hides the real result.
  const int result = ForwardingPlatform::close(fd);
  return injected != 0 ? injected : result;
}
int FaultPlatform::stat_open(int fd, FileInfo* info) {
  KITPRUNE_ENTER("stat_open", std::to_string(fd));
  return ForwardingPlatform::stat_open(fd, info);
}
int FaultPlatform::stat_path(const std::string& path, bool follow_links, FileInfo* info) {
  KITPRUNE_ENTER("stat_path", path);
  return ForwardingPlatform::stat_path(path, follow_links, info);
}
int FaultPlatform::remove(const std::string& path) {
  KITPRUNE_ENTER("remove", path);
  return ForwardingPlatform::remove(path);
}
int FaultPlatform::rename(const std::string& from, const std::string& to) {
  KITPRUNE_ENTER("rename", from + " " + to);
  return ForwardingPlatform::rename(from, to);
}
int FaultPlatform::rename_noreplace(const std::string& from, const std::string& to) {
  KITPRUNE_ENTER("rename_noreplace", from + " " + to);
  return ForwardingPlatform::rename_noreplace(from, to);
}
int FaultPlatform::exchange(const std::string& a, const std::string& b) {
  KITPRUNE_ENTER("exchange", a + " " + b);
  return ForwardingPlatform::exchange(a, b);
}
int FaultPlatform::sync_directory_of(const std::string& path) {
  KITPRUNE_ENTER("sync_directory_of", path);
  return ForwardingPlatform::sync_directory_of(path);
}
int FaultPlatform::open_directory_of(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_directory_of", path);
  return ForwardingPlatform::open_directory_of(path, fd);
}
int FaultPlatform::list_directory_of(const std::string& path, std::vector<std::string>* names) {
  KITPRUNE_ENTER("list_directory_of", path);
  return ForwardingPlatform::list_directory_of(path, names);
}
int FaultPlatform::resolve_directory_of(const std::string& path, std::string* directory) {
  KITPRUNE_ENTER("resolve_directory_of", path);
  return ForwardingPlatform::resolve_directory_of(path, directory);
}
int FaultPlatform::make_private_directory(const std::string& prefix, std::string* path) {
  KITPRUNE_ENTER("make_private_directory", prefix);
  return ForwardingPlatform::make_private_directory(prefix, path);
}
int FaultPlatform::remove_directory(const std::string& path) {
  KITPRUNE_ENTER("remove_directory", path);
  return ForwardingPlatform::remove_directory(path);
}
int FaultPlatform::claim_exclusive(const std::string& path, int* handle, bool* held,
                                   std::string* reason) {
  KITPRUNE_ENTER("claim_exclusive", path);
  return ForwardingPlatform::claim_exclusive(path, handle, held, reason);
}

#undef KITPRUNE_ENTER

int FaultPlatform::write_console(const char* data, std::size_t n) {
  if (!memory_console_) return ForwardingPlatform::write_console(data, n);
  // Nothing is collected when an error is set, and the error stays in force for later writes. It
  // has no effect on the real console.
  if (console_write_error != 0) return console_write_error;
  output.append(data, n);
  return 0;
}

void FaultPlatform::write_error_console(const char* data, std::size_t n) {
  if (memory_console_) {
    error_output.append(data, n);
  } else {
    ForwardingPlatform::write_error_console(data, n);
  }
}

int FaultPlatform::read_console(char* buffer, std::size_t n, std::size_t* got) {
  // Comes before the choice of console, and takes no input. The signal is not cleared, so further
  // reads give EINTR as well.
  if (pending_signal_ != 0) return EINTR;
  if (!memory_console_) return ForwardingPlatform::read_console(buffer, n, got);
  // Hand out one line at a time, as a terminal would, so that read-ahead stays visible.
  const std::size_t left = input_.size() - input_used_;
  // With "ab\ncd" left and room for 10, successive reads give 3 bytes, then 2, then 0 for the end
  // of the input. A buffer shorter than the line gets its first part, and the next read goes on
  // from there.
  std::size_t take = std::min(n, left);
  const std::size_t lf = input_.find('\n', input_used_);
  if (lf != std::string::npos) take = std::min(take, lf + 1 - input_used_);
  std::memcpy(buffer, input_.data() + input_used_, take);
  input_used_ += take;
  *got = take;
  return 0;
}

bool FaultPlatform::console_input_is_terminal() {
  return memory_console_ ? keyboard_ : ForwardingPlatform::console_input_is_terminal();
}
bool FaultPlatform::console_output_is_terminal() {
  return memory_console_ ? false : ForwardingPlatform::console_output_is_terminal();
}
void FaultPlatform::unread_console(std::size_t n) {
  if (memory_console_) {
    // Limited to what was read, since the unsigned position would otherwise wrap: after 3 bytes
    // read, giving back 5 returns to 0.
    input_used_ -= std::min(n, input_used_);
  } else {
    ForwardingPlatform::unread_console(n);
  }
}

int FaultPlatform::pending_interrupt() {
  return pending_signal_ != 0 ? pending_signal_ : ForwardingPlatform::pending_interrupt();
}

void FaultPlatform::exit_process(int status) {
  // The status is cut to its low eight bits, as a parent process would see it: 256 becomes 0 and
  // -1 becomes 255.
  if (ends_by_exception) throw ProcessEnded{status & 0xff};
  ForwardingPlatform::exit_process(status);
}

void FaultPlatform::end_as_broken_pipe() {
  // Uses the shell's convention for a process ended by a signal, 128 plus its number.
  if (ends_by_exception) throw ProcessEnded{128 + SIGPIPE};
  ForwardingPlatform::end_as_broken_pipe();
}

}  // namespace kitprune
