#include "support/fault_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kitprune {

// Holds one operation at a time: a second call replaces the first. The error is shared with
// fail_call and also_fail_call, so the one set last is the one they all give.
void FaultFileSystem::fail_operation(const std::string& operation, int n, int error) {
  fail_operation_ = operation;
  fail_operation_left_ = n;
  fail_error_ = error;
}

void FaultFileSystem::refuse_operation(const std::string& operation, int error) {
  // The old entry goes first, so an operation has at most one entry and enter's search from the
  // front finds its latest error.
  std::erase_if(refused_, [&](const auto& refused) { return refused.first == operation; });
  if (error != 0) refused_.emplace_back(operation, error);
}

int FaultFileSystem::enter(const char* operation, const std::string& subject) {
  // Counted before the checks, so calls_ is the 1-based number of the call now entering. After 7
  // calls, fail_call(1, e) sets fail_at_ to 8, which the next call matches; an n of 0 gives 7,
  // which has already gone by.
  ++calls_;
  log_.push_back(std::string(operation) + " " + subject);
  // The forwarded operation has not run yet, so the disk shows just the calls before this one.
  // Nothing can catch SIGKILL, so before_end does not run and no count file is written.
  if (kill_at_ != 0 && calls_ == kill_at_) ::kill(::getpid(), SIGKILL);
  bool stop = std::find(stop_at_.begin(), stop_at_.end(), calls_) != stop_at_.end();
  // No break here: several stops set for one operation count down side by side. A count of 3 goes
  // 3, 2, 1, 0 and stops at the third call; the test for left > 0 keeps a spent entry quiet.
  for (auto& [stop_operation, left] : stop_operations_) {
    if (left > 0 && stop_operation == operation && --left == 0) stop = true;
  }
  // After SIGCONT the run goes on from here, so the same call can still be interrupted or made to
  // fail.
  if (stop) ::kill(::getpid(), SIGSTOP);
  // The interrupt is only made pending; the call itself goes on and may well succeed. Whoever asks
  // pending_interrupt, or reads the console, finds it later.
  if (interrupt_at_ != 0 && calls_ == interrupt_at_) {
    interrupt_at_ = 0;
    process_->simulate_interrupt(interrupt_signal_);
  }
  // A call that fails by its number returns before the countdown of fail_operation below, and so
  // takes nothing from it.
  if (fail_at_ != 0 && calls_ == fail_at_) {
    fail_at_ = 0;
    return fail_error_;
  }
  if (std::find(more_fail_at_.begin(), more_fail_at_.end(), calls_) != more_fail_at_.end()) {
    return fail_error_;
  }
  // The order of the tests matters: the countdown moves only for a call of the named operation.
  // With n = 2, the first rename takes it from 2 to 1, the second to 0 and fails, and later ones
  // find it spent.
  if (fail_operation_left_ > 0 && fail_operation_ == operation && --fail_operation_left_ == 0) {
    return fail_error_;
  }
  // Looked at last, so a fault set for one particular call gives its own error even when the
  // operation is refused altogether.
  for (const auto& [refused, error] : refused_) {
    if (refused == operation) return error;
  }
  return 0;
}

// Returns from the method that uses it, so nothing after it in that method runs on an injected
// error. What must hold on failure too has to be set before it.
#define KITPRUNE_ENTER(op, subject)                         \
  do {                                                      \
    if (int injected = enter(op, subject)) return injected; \
  } while (0)

int FaultFileSystem::open_existing(const std::string& path, bool writable, int* fd) {
  KITPRUNE_ENTER("open_existing", path);
  return ForwardingFileSystem::open_existing(path, writable, fd);
}
int FaultFileSystem::create_new(const std::string& path, unsigned mode, int* fd) {
  KITPRUNE_ENTER("create_new", path);
  return ForwardingFileSystem::create_new(path, mode, fd);
}
int FaultFileSystem::open_private(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_private", path);
  return ForwardingFileSystem::open_private(path, fd);
}
int FaultFileSystem::open_no_follow(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_no_follow", path);
  return ForwardingFileSystem::open_no_follow(path, fd);
}
int FaultFileSystem::lock_exclusive(int fd) {
  KITPRUNE_ENTER("lock_exclusive", std::to_string(fd));
  return ForwardingFileLocks::lock_exclusive(fd);
}
int FaultFileSystem::lock_shared(int fd) {
  KITPRUNE_ENTER("lock_shared", std::to_string(fd));
  return ForwardingFileLocks::lock_shared(fd);
}
int FaultFileSystem::open_lock(const std::string& path, int* fd, bool* created) {
  *created = false;
  KITPRUNE_ENTER("open_lock", path);
  return ForwardingFileLocks::open_lock(path, fd, created);
}
int FaultFileSystem::set_mode(int fd, unsigned mode) {
  KITPRUNE_ENTER("set_mode", std::to_string(fd));
  return ForwardingFileSystem::set_mode(fd, mode);
}
int FaultFileSystem::set_owner(int fd, unsigned owner, unsigned group) {
  KITPRUNE_ENTER("set_owner", std::to_string(fd));
  return ForwardingFileSystem::set_owner(fd, owner, group);
}
int FaultFileSystem::truncate(int fd, std::uint64_t size) {
  KITPRUNE_ENTER("truncate", std::to_string(fd));
  return ForwardingFileSystem::truncate(fd, size);
}
int FaultFileSystem::read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
                             std::size_t* got) {
  KITPRUNE_ENTER("read_at", std::to_string(fd));
  return ForwardingFileSystem::read_at(fd, buffer, n, offset, got);
}
int FaultFileSystem::write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) {
  KITPRUNE_ENTER("write_at", std::to_string(fd));
  return ForwardingFileSystem::write_at(fd, buffer, n, offset);
}
int FaultFileSystem::sync(int fd) {
  KITPRUNE_ENTER("sync", std::to_string(fd));
  return ForwardingFileSystem::sync(fd);
}
int FaultFileSystem::copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd,
                                     std::uint64_t to_offset, std::size_t n, std::size_t* copied) {
  *copied = 0;
  KITPRUNE_ENTER("copy_file_range", std::to_string(from_fd) + " " + std::to_string(to_fd));
  if (copy_limit_ != 0) n = std::min(n, copy_limit_);
  return ForwardingFileSystem::copy_file_range(from_fd, from_offset, to_fd, to_offset, n, copied);
}
int FaultFileSystem::sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) {
  KITPRUNE_ENTER("sync_file_range", std::to_string(fd));
  return ForwardingFileSystem::sync_file_range(fd, offset, n);
}
int FaultFileSystem::close(int fd) {
  // The descriptor is released even when close reports an error, as on Linux.
  const int injected = enter("close", std::to_string(fd));
  const int result = ForwardingFileSystem::close(fd);
  return injected != 0 ? injected : result;
}
int FaultFileSystem::stat_open(int fd, FileInfo* info) {
  KITPRUNE_ENTER("stat_open", std::to_string(fd));
  return ForwardingFileSystem::stat_open(fd, info);
}
int FaultFileSystem::stat_path(const std::string& path, bool follow_links, FileInfo* info) {
  KITPRUNE_ENTER("stat_path", path);
  return ForwardingDirectories::stat_path(path, follow_links, info);
}
int FaultFileSystem::remove(const std::string& path) {
  KITPRUNE_ENTER("remove", path);
  return ForwardingDirectories::remove(path);
}
int FaultFileSystem::rename(const std::string& from, const std::string& to) {
  KITPRUNE_ENTER("rename", from + " " + to);
  return ForwardingDirectories::rename(from, to);
}
int FaultFileSystem::rename_noreplace(const std::string& from, const std::string& to) {
  KITPRUNE_ENTER("rename_noreplace", from + " " + to);
  return ForwardingDirectories::rename_noreplace(from, to);
}
int FaultFileSystem::exchange(const std::string& a, const std::string& b) {
  KITPRUNE_ENTER("exchange", a + " " + b);
  return ForwardingDirectories::exchange(a, b);
}
int FaultFileSystem::sync_directory_of(const std::string& path) {
  KITPRUNE_ENTER("sync_directory_of", path);
  return ForwardingDirectories::sync_directory_of(path);
}
int FaultFileSystem::open_directory_of(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_directory_of", path);
  return ForwardingDirectories::open_directory_of(path, fd);
}
int FaultFileSystem::list_directory_of(const std::string& path, std::vector<std::string>* names) {
  KITPRUNE_ENTER("list_directory_of", path);
  return ForwardingDirectories::list_directory_of(path, names);
}
int FaultFileSystem::resolve_directory_of(const std::string& path, std::string* directory) {
  KITPRUNE_ENTER("resolve_directory_of", path);
  return ForwardingDirectories::resolve_directory_of(path, directory);
}
int FaultFileSystem::resolve_path(const std::string& path, std::string* resolved) {
  KITPRUNE_ENTER("resolve_path", path);
  return ForwardingDirectories::resolve_path(path, resolved);
}
int FaultFileSystem::make_private_directory(const std::string& prefix, std::string* path) {
  KITPRUNE_ENTER("make_private_directory", prefix);
  return ForwardingDirectories::make_private_directory(prefix, path);
}
int FaultFileSystem::remove_directory(const std::string& path) {
  KITPRUNE_ENTER("remove_directory", path);
  return ForwardingDirectories::remove_directory(path);
}
int FaultFileSystem::free_space_of(const std::string& path, std::uint64_t* bytes) {
  KITPRUNE_ENTER("free_space_of", path);
  return ForwardingDirectories::free_space_of(path, bytes);
}
Status FaultFileSystem::claim_exclusive(const std::string& path, int* handle, bool* held,
                                        bool tell_why) {
  if (int injected = enter("claim_exclusive", path)) return Status(injected, "", path);
  return ForwardingFileLocks::claim_exclusive(path, handle, held, tell_why);
}
int FaultFileSystem::lock_holders(int fd, std::vector<int>* pids) {
  pids->clear();
  KITPRUNE_ENTER("lock_holders", std::to_string(fd));
  return ForwardingFileLocks::lock_holders(fd, pids);
}

#undef KITPRUNE_ENTER

void FaultFileSystem::write_count_file(const std::string& file) const {
  std::string text = "calls " + std::to_string(calls_) + "\n";
  for (const std::string& line : log_) text.append(line).append("\n");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Gives up without a word: the caller gets no sign that the file was not written.
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    // A short write goes on where it ended: if 60 of 100 bytes went out, the next write asks for
    // the last 40.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

int FaultConsole::write_console(const char* data, std::size_t n) {
  return in_use().write_console(data, n);
}
void FaultConsole::write_error_console(const char* data, std::size_t n) {
  in_use().write_error_console(data, n);
}
int FaultConsole::read_console(char* buffer, std::size_t n, std::size_t* got) {
  // The interrupt is not used up by this: each later read gives EINTR as well, until
  // clear_simulated_interrupt.
  if (process_->simulated_interrupt() != 0) return EINTR;
  return in_use().read_console(buffer, n, got);
}
bool FaultConsole::console_input_is_terminal() { return in_use().console_input_is_terminal(); }
bool FaultConsole::console_output_is_terminal() { return in_use().console_output_is_terminal(); }
void FaultConsole::unread_console(std::size_t n) { in_use().unread_console(n); }

int SimulatedProcess::pending_interrupt() {
  // A made-up interrupt hides a real one until it is cleared.
  return simulated_ != 0 ? simulated_ : ForwardingProcessControl::pending_interrupt();
}

void SimulatedProcess::exit_process(int status) {
  // Must come first, as neither the throw nor the real end comes back here.
  if (before_end) before_end();
  // Keeps the low eight bits, as a parent process would see them: -1 becomes 255 and 256 becomes
  // 0.
  if (ends_by_exception) throw ProcessEnded{status & 0xff};
  ForwardingProcessControl::exit_process(status);
}

void SimulatedProcess::end_as_broken_pipe() {
  if (before_end) before_end();
  if (ends_by_exception) throw ProcessEnded{128 + SIGPIPE};
  ForwardingProcessControl::end_as_broken_pipe();
}

// The base is built before process_, but only stores its address. After it the members follow in
// the order of their declaration, so console_ and process_ exist when the public references bind
// to parts of them.
FaultPlatform::FaultPlatform(const Platform& base)
    : FaultFileSystem(base, &process_),
      process_(base.process),
      console_(base.console, &process_),
      power_(this, &process_),
      output(console_.memory.output),
      error_output(console_.memory.error_output),
      console_write_error(console_.memory.write_error),
      ends_by_exception(process_.ends_by_exception) {
  // count_file is read when the process ends, not here, so a test may set it at any time before
  // that.
  process_.before_end = [this] {
    if (!count_file.empty()) write_count_file(count_file);
  };
}

Platform FaultPlatform::pieces() {
  // The file pieces stay null until stand_in puts the power model there. The pointers lead into
  // this object, which must outlive their use.
  Platform p{nullptr, nullptr, nullptr, &console_, &process_};
  power_.stand_in(&p);
  return p;
}

void FaultPlatform::use_memory_console(std::string input, bool keyboard) {
  console_.in_memory = true;
  console_.memory.feed(std::move(input), keyboard);
}

}  // namespace kitprune
