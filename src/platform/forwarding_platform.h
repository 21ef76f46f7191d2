// For each piece of the platform, one that hands every call to another of its kind. The
// doubles derive from these and take over only the calls they change (counting and failing
// calls, the console, the end of the process).
#ifndef KITPRUNE_PLATFORM_FORWARDING_PLATFORM_H_
#define KITPRUNE_PLATFORM_FORWARDING_PLATFORM_H_

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kitprune {

// The base is a separate object, so an override in a derived double sees only the calls made
// through the double. If the base carries out one of its operations by calling another of its own,
// that inner call does not come back here. Results and output pointers are handed on untouched.
class ForwardingFileSystem : public FileSystem {
 public:
  // Keeps the pointer without owning it: the base must not be null when a call is made, and must
  // outlive this object.
  explicit ForwardingFileSystem(FileSystem* base) : base_(base) {}

  int open_existing(const std::string& path, bool writable, int* fd) override {
    // The base fills in *fd directly. A double that invents descriptors must also take over the
    // calls that accept one, or its numbers will reach a base that never issued them.
    return base_->open_existing(path, writable, fd);
  }
  int create_new(const std::string& path, unsigned mode, int* fd) override {
    return base_->create_new(path, mode, fd);
  }
  int open_private(const std::string& path, int* fd) override {
    return base_->open_private(path, fd);
  }
  int open_no_follow(const std::string& path, int* fd) override {
    return base_->open_no_follow(path, fd);
  }
  int truncate(int fd, std::uint64_t size) override { return base_->truncate(fd, size); }
  int set_mode(int fd, unsigned mode) override { return base_->set_mode(fd, mode); }
  int set_owner(int fd, unsigned owner, unsigned group) override {
    return base_->set_owner(fd, owner, group);
  }
  unsigned creation_mask() override { return base_->creation_mask(); }
  int read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
              std::size_t* got) override {
    // One call here is one call to the base, with no retry when *got is less than n. Doubles that
    // count or fail the nth call depend on this.
    return base_->read_at(fd, buffer, n, offset, got);
  }
  int write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) override {
    return base_->write_at(fd, buffer, n, offset);
  }
  int sync(int fd) override { return base_->sync(fd); }
  // sync_together: one sync after another, each through this piece's sync.
  int copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd, std::uint64_t to_offset,
                      std::size_t n, std::size_t* copied) override {
    // Both offsets are passed explicitly, and *copied comes from the base; continuing after a
    // partial copy is left to the caller.
    return base_->copy_file_range(from_fd, from_offset, to_fd, to_offset, n, copied);
  }
  int sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) override {
    return base_->sync_file_range(fd, offset, n);
  }
  int close(int fd) override { return base_->close(fd); }
  int stat_open(int fd, FileInfo* info) override { return base_->stat_open(fd, info); }

 protected:
  // For overrides that change a call only in part, such as counting it and then letting it
  // through. Calling through base() goes past the double's own overrides.
  FileSystem* base() const { return base_; }

 private:
  FileSystem* base_;
};

class ForwardingDirectories : public Directories {
 public:
  explicit ForwardingDirectories(Directories* base) : base_(base) {}

  int stat_path(const std::string& path, bool follow_links, FileInfo* info) override {
    return base_->stat_path(path, follow_links, info);
  }
  int remove(const std::string& path) override { return base_->remove(path); }
  int rename(const std::string& from, const std::string& to) override {
    return base_->rename(from, to);
  }
  int rename_noreplace(const std::string& from, const std::string& to) override {
    return base_->rename_noreplace(from, to);
  }
  int exchange(const std::string& a, const std::string& b) override {
    return base_->exchange(a, b);
  }
  int sync_directory_of(const std::string& path) override { return base_->sync_directory_of(path); }
  int open_directory_of(const std::string& path, int* fd) override {
    return base_->open_directory_of(path, fd);
  }
  int list_directory_of(const std::string& path, std::vector<std::string>* names) override {
    return base_->list_directory_of(path, names);
  }
  int resolve_directory_of(const std::string& path, std::string* directory) override {
    return base_->resolve_directory_of(path, directory);
  }
  int resolve_path(const std::string& path, std::string* resolved) override {
    return base_->resolve_path(path, resolved);
  }
  int make_private_directory(const std::string& prefix, std::string* path) override {
    return base_->make_private_directory(prefix, path);
  }
  int remove_directory(const std::string& path) override { return base_->remove_directory(path); }
  int free_space_of(const std::string& path, std::uint64_t* bytes) override {
    return base_->free_space_of(path, bytes);
  }
  void hold_directory_of(const std::string& path, int* hold) override {
    base_->hold_directory_of(path, hold);
  }
  void release_directory(int hold) override { base_->release_directory(hold); }
  int may_write(const std::string& path) override { return base_->may_write(path); }

 protected:
  Directories* base() const { return base_; }

 private:
  Directories* base_;
};

class ForwardingFileLocks : public FileLocks {
 public:
  explicit ForwardingFileLocks(FileLocks* base) : base_(base) {}

  int lock_exclusive(int fd) override { return base_->lock_exclusive(fd); }
  int lock_shared(int fd) override { return base_->lock_shared(fd); }
  int open_lock(const std::string& path, int* fd, bool* created) override {
    return base_->open_lock(path, fd, created);
  }
  Status claim_exclusive(const std::string& path, int* handle, bool* held, bool tell_why) override {
    return base_->claim_exclusive(path, handle, held, tell_why);
  }
  void release_exclusive(int handle) override { base_->release_exclusive(handle); }
  int lock_holders(int fd, std::vector<int>* pids) override {
    return base_->lock_holders(fd, pids);
  }

 protected:
  FileLocks* base() const { return base_; }

 private:
  FileLocks* base_;
};

// Input, output and the terminal queries are forwarded separately. A double that supplies its own
// input must also take over unread_console, or the characters given back would go to the base's
// input.
class ForwardingConsoleDevice : public ConsoleDevice {
 public:
  explicit ForwardingConsoleDevice(ConsoleDevice* base) : base_(base) {}

  int write_console(const char* data, std::size_t n) override {
    return base_->write_console(data, n);
  }
  void write_error_console(const char* data, std::size_t n) override {
    base_->write_error_console(data, n);
  }
  int read_console(char* buffer, std::size_t n, std::size_t* got) override {
    return base_->read_console(buffer, n, got);
  }
  // Asked of the base on every call; no answer is kept here.
  bool console_input_is_terminal() override { return base_->console_input_is_terminal(); }
  bool console_output_is_terminal() override { return base_->console_output_is_terminal(); }
  void unread_console(std::size_t n) override { base_->unread_console(n); }

 protected:
  ConsoleDevice* base() const { return base_; }

 private:
  ConsoleDevice* base_;
};

class ForwardingProcessControl : public ProcessControl {
 public:
  explicit ForwardingProcessControl(ProcessControl* base) : base_(base) {}

  unsigned user_id() override { return base_->user_id(); }
  std::string user_name(unsigned user) override { return base_->user_name(user); }
  std::int64_t now_seconds() override { return base_->now_seconds(); }
  void wait_milliseconds(int milliseconds) override { base_->wait_milliseconds(milliseconds); }
  bool get_environment(const std::string& name, std::string* value) override {
    return base_->get_environment(name, value);
  }
  int pending_interrupt() override { return base_->pending_interrupt(); }
  void clear_simulated_interrupt() override { base_->clear_simulated_interrupt(); }
  void forget_run_answers() override { base_->forget_run_answers(); }
  [[noreturn]] void exit_process(int status) override {
    base_->exit_process(status);
    std::abort();  // the base's exit_process does not return either
  }
  [[noreturn]] void end_as_broken_pipe() override {
    base_->end_as_broken_pipe();
    std::abort();
  }

 protected:
  ProcessControl* base() const { return base_; }

 private:
  ProcessControl* base_;
};

// Makes `files`, an object that is all three pieces of the file system, each of them in `p`.
template <class Files>
void stand_in_for_files(Platform* p, Files* files) {
  // The same object is converted to three different interfaces, which is why `files` has a
  // template type. Setting only some of them would split calls between the double and the old
  // pieces.
  p->file_system = files;
  p->directories = files;
  p->file_locks = files;
}

// The three pieces of the file system forwarded together, for a double that stands in for
// all of them (its calls counted in one order, or one space of names).
class ForwardingFileSet : public ForwardingFileSystem,
                          public ForwardingDirectories,
                          public ForwardingFileLocks {
 public:
  // Copies the three pointers out of the Platform at construction. Calling stand_in on that same
  // Platform afterwards therefore does not make the object forward to itself. Each parent has its
  // own base(), so a derived class must name the one it means, as in ForwardingFileSystem::base().
  explicit ForwardingFileSet(const Platform& base)
      : ForwardingFileSystem(base.file_system),
        ForwardingDirectories(base.directories),
        ForwardingFileLocks(base.file_locks) {}
  // The file pieces of a Platform: this object for each.
  void stand_in(Platform* p) { stand_in_for_files(p, this); }
};

}  // namespace kitprune

#endif  // KITPRUNE_PLATFORM_FORWARDING_PLATFORM_H_
