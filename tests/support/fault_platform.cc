#include "support/fault_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kitprune {

namespace {

// The power-loss model works beside the calls it watches, with plain POSIX calls of its own
// (not counted, never failed).
std::string absolute_directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  char resolved[PATH_MAX];
  return ::realpath(directory.c_str(), resolved) != nullptr ? resolved : directory;
}

std::string name_in_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inode_key(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string contents_of(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char block[65536];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) text.append(block, n);
  ::close(fd);
  return text;
}

[[noreturn]] void model_failed(const std::string& what) {
  std::fprintf(stderr, "power-loss model: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace

void FaultPlatform::model_power_loss(const std::string& shadow_directory,
                                     const std::string& focus) {
  modelling_ = true;
  shadow_ = shadow_directory;
  char resolved[PATH_MAX];
  focus_ = ::realpath(focus.c_str(), resolved) != nullptr ? resolved : focus;
}

std::string FaultPlatform::inode_tracked(const std::string& path, bool fresh) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) model_failed("cannot look at " + path);
  const std::string key = inode_key(st);
  // What stood before the model began counts as flushed; a new file holds nothing yet.
  if (inodes_.count(key) == 0) inodes_[key].durable = fresh ? "" : contents_of(path);
  return key;
}

void FaultPlatform::keep_before_it_goes(const std::string& path) {
  struct stat st;
  if (!modelling_ || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto it = inodes_.find(inode_key(st));
  if (it == inodes_.end() || !it->second.shadow.empty()) return;
  // A name of its own, made only now: while the run uses the file its link count is its own.
  it->second.shadow = shadow_ + "/" + std::to_string(++shadow_count_);
  if (::link(path.c_str(), it->second.shadow.c_str()) != 0) model_failed("cannot keep " + path);
}

std::string FaultPlatform::directory_tracked(const std::string& path) {
  const std::string directory = absolute_directory_of(path);
  if (!modelling_ || durable_.count(directory) != 0) return directory;
  std::map<std::string, std::string>& names = durable_[directory];
  if (DIR* dir = ::opendir(directory.c_str()); dir != nullptr) {
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string file = directory + "/" + entry->d_name;
      struct stat st;
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        names[entry->d_name] = inode_tracked(file, false);
      }
    }
    ::closedir(dir);
  }
  return directory;
}

void FaultPlatform::note_change(NameChange::Kind kind, const std::string& a, const std::string& b) {
  if (!modelling_) return;
  const std::string from = directory_tracked(a);
  NameChange change{kind, from, name_in_directory(a), b.empty() ? "" : name_in_directory(b),
                    "",   ""};
  if (kind == NameChange::Kind::link) change.inode = inode_tracked(a, true);
  if (kind == NameChange::Kind::move) {
    // The file moved: where its old name never reached the disk, its new one still may.
    struct stat st;
    if (::lstat(b.c_str(), &st) != 0) model_failed("cannot look at " + b);
    change.inode = inode_key(st);
    if (directory_tracked(b) != from) change.to_directory = directory_tracked(b);
  }
  pending_.push_back(change);
}

void FaultPlatform::flush_directory(const std::string& directory) {
  std::vector<NameChange> rest;
  for (const NameChange& c : pending_) {
    if (!c.touches(directory)) {
      rest.push_back(c);
      continue;
    }
    std::map<std::string, std::string>& names = durable_[c.directory];
    if (!c.to_directory.empty()) {
      durable_[c.to_directory][c.b] = c.inode;
      names.erase(c.a);
      continue;
    }
    switch (c.kind) {
      case NameChange::Kind::link:
        names[c.a] = c.inode;
        break;
      case NameChange::Kind::unlink:
        names.erase(c.a);
        break;
      case NameChange::Kind::move:
        names[c.b] = c.inode;
        names.erase(c.a);
        break;
      case NameChange::Kind::exchange:
        if (names.count(c.a) != 0 && names.count(c.b) != 0) std::swap(names[c.a], names[c.b]);
        break;
    }
  }
  pending_.swap(rest);
}

int FaultPlatform::pending_name_changes() const {
  return static_cast<int>(std::count_if(pending_.begin(), pending_.end(), [&](const NameChange& c) {
    return c.directory == focus_;
  }));
}

void FaultPlatform::power_cut(PowerKeep keep) {
  // The end of the process closes every descriptor, whoever held it (and with them the
  // holds on files that would be broken by the opens below).
  for (int fd : open_fds_) ::close(fd);
  open_fds_.clear();
  // The name changes that reach the disk, directory by directory, in the order they were
  // made; then each directory is made to hold just its durable names.
  int index = 0;
  const int pending = pending_name_changes();
  pending_at_cut_ = pending;
  std::vector<NameChange> kept;
  for (const NameChange& c : pending_) {
    if (!c.touches(focus_)) continue;
    ++index;
    const bool keeps = keep.kind == PowerKeep::Kind::all ||
                       (keep.kind == PowerKeep::Kind::only && index == keep.k) ||
                       (keep.kind == PowerKeep::Kind::all_but && index != keep.k && pending > 0);
    if (keeps) kept.push_back(c);
  }
  pending_.swap(kept);
  for (auto& [directory, names] : durable_) flush_directory(directory);
  // Every file that a durable name leads to gets a name of its own first, so that making a
  // directory hold just its durable names loses none of them.
  std::map<std::string, std::string> current;  // inode -> a name it has now
  for (const auto& [directory, names] : durable_) {
    if (DIR* dir = ::opendir(directory.c_str()); dir != nullptr) {
      while (struct dirent* entry = ::readdir(dir)) {
        struct stat st;
        const std::string file = directory + "/" + entry->d_name;
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) current[inode_key(st)] = file;
      }
      ::closedir(dir);
    }
  }
  for (const auto& [directory, names] : durable_) {
    for (const auto& [name, key] : names) {
      if (const auto it = current.find(key); it != current.end()) keep_before_it_goes(it->second);
    }
  }
  for (auto& [directory, names] : durable_) {
    std::vector<std::string> present;
    if (DIR* dir = ::opendir(directory.c_str()); dir != nullptr) {
      while (struct dirent* entry = ::readdir(dir)) {
        struct stat st;
        const std::string file = directory + "/" + entry->d_name;
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
          present.push_back(entry->d_name);
      }
      ::closedir(dir);
    }
    for (const std::string& name : present) {
      if (names.count(name) == 0) ::unlink((directory + "/" + name).c_str());
    }
    for (const auto& [name, key] : names) {
      const std::string file = directory + "/" + name;
      struct stat st;
      if (::lstat(file.c_str(), &st) == 0 && inode_key(st) == key) continue;
      ::unlink(file.c_str());
      const std::string& shadow = inodes_[key].shadow;
      if (shadow.empty() || ::link(shadow.c_str(), file.c_str()) != 0) {
        model_failed("cannot bring back " + file);
      }
    }
    // Contents that were never flushed are lost.
    for (const auto& [name, key] : names) {
      const std::string file = directory + "/" + name;
      const std::string& durable = inodes_[key].durable;
      if (contents_of(file) == durable) continue;
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) model_failed("cannot put back " + file);
      std::size_t done = 0;
      while (done < durable.size()) {
        const ssize_t n = ::write(fd, durable.data() + done, durable.size() - done);
        if (n <= 0) model_failed("cannot put back " + file);
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  // The names of their own go: the files have the link counts the run gave them.
  for (auto& [key, inode] : inodes_) {
    if (!inode.shadow.empty()) ::unlink(inode.shadow.c_str());
    inode.shadow.clear();
  }
  powered_off_ = true;
}

void FaultPlatform::fail_operation(const std::string& operation, int n, int error) {
  fail_operation_ = operation;
  fail_operation_left_ = n;
  fail_error_ = error;
}

void FaultPlatform::refuse_operation(const std::string& operation, int error) {
  std::erase_if(refused_, [&](const auto& refused) { return refused.first == operation; });
  if (error != 0) refused_.emplace_back(operation, error);
}

void FaultPlatform::use_memory_console(std::string input, bool keyboard) {
  memory_console_ = true;
  input_ = std::move(input);
  input_used_ = 0;
  keyboard_ = keyboard;
}

int FaultPlatform::enter(const char* operation, const std::string& subject) {
  if (powered_off_) return EIO;
  ++calls_;
  if (power_cut_at_ != 0 && calls_ == power_cut_at_) {
    power_cut(keep_);
    if (ends_by_exception) throw PowerCut{};
    ::kill(::getpid(), SIGKILL);
  }
  log_.push_back(std::string(operation) + " " + subject);
  if (kill_at_ != 0 && calls_ == kill_at_) ::kill(::getpid(), SIGKILL);
  bool stop = std::find(stop_at_.begin(), stop_at_.end(), calls_) != stop_at_.end();
  for (auto& [stop_operation, left] : stop_operations_) {
    if (left > 0 && stop_operation == operation && --left == 0) stop = true;
  }
  if (stop) ::kill(::getpid(), SIGSTOP);
  if (interrupt_at_ != 0 && calls_ == interrupt_at_) {
    interrupt_at_ = 0;
    pending_signal_ = interrupt_signal_;
  }
  if (fail_at_ != 0 && calls_ == fail_at_) {
    fail_at_ = 0;
    return fail_error_;
  }
  if (std::find(more_fail_at_.begin(), more_fail_at_.end(), calls_) != more_fail_at_.end()) {
    return fail_error_;
  }
  if (fail_operation_left_ > 0 && fail_operation_ == operation && --fail_operation_left_ == 0) {
    return fail_error_;
  }
  for (const auto& [refused, error] : refused_) {
    if (refused == operation) return error;
  }
  return 0;
}

#define KITPRUNE_ENTER(op, subject)                         \
  do {                                                      \
    if (int injected = enter(op, subject)) return injected; \
  } while (0)

int FaultPlatform::open_existing(const std::string& path, bool writable, int* fd) {
  KITPRUNE_ENTER("open_existing", path);
  directory_tracked(path);
  const int error = ForwardingPlatform::open_existing(path, writable, fd);
  opened(error, *fd);
  return error;
}
int FaultPlatform::create_new(const std::string& path, unsigned mode, int* fd) {
  KITPRUNE_ENTER("create_new", path);
  directory_tracked(path);
  const int error = ForwardingPlatform::create_new(path, mode, fd);
  opened(error, *fd);
  if (error == 0) note_change(NameChange::Kind::link, path, "");
  return error;
}
int FaultPlatform::open_private(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_private", path);
  directory_tracked(path);
  struct stat st;
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  const int error = ForwardingPlatform::open_private(path, fd);
  opened(error, *fd);
  if (error == 0 && !existed) note_change(NameChange::Kind::link, path, "");
  return error;
}
int FaultPlatform::open_no_follow(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_no_follow", path);
  const int error = ForwardingPlatform::open_no_follow(path, fd);
  opened(error, *fd);
  return error;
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
  KITPRUNE_ENTER("open_lock", path);
  directory_tracked(path);
  const int error = ForwardingPlatform::open_lock(path, fd, created);
  opened(error, *fd);
  if (error == 0 && *created) note_change(NameChange::Kind::link, path, "");
  return error;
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
  const int error = ForwardingPlatform::sync(fd);
  if (error != 0 || !modelling_) return error;
  if (const auto it = directory_fds_.find(fd); it != directory_fds_.end()) {
    flush_directory(it->second);
  } else if (struct stat st; ::fstat(fd, &st) == 0 && inodes_.count(inode_key(st)) != 0) {
    inodes_[inode_key(st)].durable = contents_of("/proc/self/fd/" + std::to_string(fd));
  }
  return 0;
}
int FaultPlatform::copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd,
                                   std::uint64_t to_offset, std::size_t n, std::size_t* copied) {
  *copied = 0;
  KITPRUNE_ENTER("copy_file_range", std::to_string(from_fd) + " " + std::to_string(to_fd));
  if (copy_limit_ != 0) n = std::min(n, copy_limit_);
  return ForwardingPlatform::copy_file_range(from_fd, from_offset, to_fd, to_offset, n, copied);
}
int FaultPlatform::sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) {
  KITPRUNE_ENTER("sync_file_range", std::to_string(fd));
  return ForwardingPlatform::sync_file_range(fd, offset, n);
}
int FaultPlatform::close(int fd) {
  // Without power the process is gone, and its descriptors with it.
  if (powered_off_) return 0;
  // The descriptor is released even when close reports an error, as on Linux.
  const int injected = enter("close", std::to_string(fd));
  directory_fds_.erase(fd);
  open_fds_.erase(fd);
  const int result = ForwardingPlatform::close(fd);
  return injected != 0 ? injected : result;
}
int FaultPlatform::stat_open(int fd, FileInfo* info) {
  KITPRUNE_ENTER("stat_open", std::to_string(fd));
  return ForwardingPlatform::stat_open(fd, info);
}
int FaultPlatform::stat_path(const std::string& path, bool follow_links, FileInfo* info) {
  KITPRUNE_ENTER("stat_path", path);
  directory_tracked(path);
  return ForwardingPlatform::stat_path(path, follow_links, info);
}
int FaultPlatform::remove(const std::string& path) {
  KITPRUNE_ENTER("remove", path);
  directory_tracked(path);
  keep_before_it_goes(path);
  const int error = ForwardingPlatform::remove(path);
  if (error == 0) note_change(NameChange::Kind::unlink, path, "");
  return error;
}
int FaultPlatform::rename(const std::string& from, const std::string& to) {
  KITPRUNE_ENTER("rename", from + " " + to);
  directory_tracked(from);
  directory_tracked(to);
  keep_before_it_goes(to);
  const int error = ForwardingPlatform::rename(from, to);
  if (error == 0) note_change(NameChange::Kind::move, from, to);
  return error;
}
int FaultPlatform::rename_noreplace(const std::string& from, const std::string& to) {
  KITPRUNE_ENTER("rename_noreplace", from + " " + to);
  directory_tracked(from);
  directory_tracked(to);
  const int error = ForwardingPlatform::rename_noreplace(from, to);
  if (error == 0) note_change(NameChange::Kind::move, from, to);
  return error;
}
int FaultPlatform::exchange(const std::string& a, const std::string& b) {
  KITPRUNE_ENTER("exchange", a + " " + b);
  directory_tracked(a);
  const int error = ForwardingPlatform::exchange(a, b);
  if (error == 0) note_change(NameChange::Kind::exchange, a, b);
  return error;
}
int FaultPlatform::sync_directory_of(const std::string& path) {
  KITPRUNE_ENTER("sync_directory_of", path);
  const int error = ForwardingPlatform::sync_directory_of(path);
  if (error == 0 && modelling_) flush_directory(directory_tracked(path));
  return error;
}
int FaultPlatform::open_directory_of(const std::string& path, int* fd) {
  KITPRUNE_ENTER("open_directory_of", path);
  const std::string directory = directory_tracked(path);
  const int error = ForwardingPlatform::open_directory_of(path, fd);
  opened(error, *fd);
  if (error == 0 && modelling_) directory_fds_[*fd] = directory;
  return error;
}
int FaultPlatform::list_directory_of(const std::string& path, std::vector<std::string>* names) {
  KITPRUNE_ENTER("list_directory_of", path);
  return ForwardingPlatform::list_directory_of(path, names);
}
int FaultPlatform::resolve_directory_of(const std::string& path, std::string* directory) {
  KITPRUNE_ENTER("resolve_directory_of", path);
  return ForwardingPlatform::resolve_directory_of(path, directory);
}
int FaultPlatform::resolve_path(const std::string& path, std::string* resolved) {
  KITPRUNE_ENTER("resolve_path", path);
  return ForwardingPlatform::resolve_path(path, resolved);
}
int FaultPlatform::make_private_directory(const std::string& prefix, std::string* path) {
  KITPRUNE_ENTER("make_private_directory", prefix);
  return ForwardingPlatform::make_private_directory(prefix, path);
}
int FaultPlatform::remove_directory(const std::string& path) {
  KITPRUNE_ENTER("remove_directory", path);
  return ForwardingPlatform::remove_directory(path);
}
int FaultPlatform::free_space_of(const std::string& path, std::uint64_t* bytes) {
  KITPRUNE_ENTER("free_space_of", path);
  return ForwardingPlatform::free_space_of(path, bytes);
}
int FaultPlatform::claim_exclusive(const std::string& path, int* handle, bool* held,
                                   std::string* reason) {
  KITPRUNE_ENTER("claim_exclusive", path);
  const int error = ForwardingPlatform::claim_exclusive(path, handle, held, reason);
  if (*handle >= 0) opened(0, *handle);
  return error;
}
void FaultPlatform::release_exclusive(int handle) {
  if (powered_off_ && open_fds_.count(handle) == 0) return;
  open_fds_.erase(handle);
  ForwardingPlatform::release_exclusive(handle);
}

int FaultPlatform::lock_holders(int fd, std::vector<int>* pids) {
  pids->clear();
  KITPRUNE_ENTER("lock_holders", std::to_string(fd));
  return ForwardingPlatform::lock_holders(fd, pids);
}

#undef KITPRUNE_ENTER

int FaultPlatform::write_console(const char* data, std::size_t n) {
  if (!memory_console_) return ForwardingPlatform::write_console(data, n);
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
  if (pending_signal_ != 0) return EINTR;
  if (!memory_console_) return ForwardingPlatform::read_console(buffer, n, got);
  // Hand out one line at a time, as a terminal would, so that read-ahead stays visible.
  const std::size_t left = input_.size() - input_used_;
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
    input_used_ -= std::min(n, input_used_);
  } else {
    ForwardingPlatform::unread_console(n);
  }
}

int FaultPlatform::pending_interrupt() {
  return pending_signal_ != 0 ? pending_signal_ : ForwardingPlatform::pending_interrupt();
}

// Plain POSIX calls: the count must not count itself.
void FaultPlatform::write_count_file() const {
  if (count_file.empty()) return;
  std::string text = "calls " + std::to_string(calls_) + "\n";
  for (const std::string& line : log_) text.append(line).append("\n");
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

void FaultPlatform::exit_process(int status) {
  write_count_file();
  if (ends_by_exception) throw ProcessEnded{status & 0xff};
  ForwardingPlatform::exit_process(status);
}

void FaultPlatform::end_as_broken_pipe() {
  write_count_file();
  if (ends_by_exception) throw ProcessEnded{128 + SIGPIPE};
  ForwardingPlatform::end_as_broken_pipe();
}

}  // namespace kitprune
