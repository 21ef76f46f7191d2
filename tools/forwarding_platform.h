// A Platform that hands every call to another one; kitset's platforms derive from it and
// take over only the calls they change (the console, the end of the process).
#ifndef KITPRUNE_TOOLS_FORWARDING_PLATFORM_H_
#define KITPRUNE_TOOLS_FORWARDING_PLATFORM_H_

#include <cstdlib>
#include <string>

#include "records/platform.h"

namespace kitprune::kitset {

// Passes each call with its arguments unchanged to the Platform given at construction, so results
// and out-parameters are those of that object. The pointer to it is the only state held here.
// Since the class is itself a Platform, wrappers can be stacked: a call enters at the outermost
// and moves inward until an override handles it without passing it on.
class ForwardingPlatform : public Platform {
 public:
  // `base` must be non-null and outlive this object, since every call goes through it.
  explicit ForwardingPlatform(Platform* base) : base_(base) {}

  // The descriptor stored in *fd is the base's own. A derived class that hands out descriptors of
  // another kind must also take over the calls that accept one, such as read_at and close, or the
  // base receives a number it never issued.
  int open_existing(const std::string& path, bool writable, int* fd) override {
    return base_->open_existing(path, writable, fd);
  }
  int create_new(const std::string& path, unsigned mode, int* fd) override {
    return base_->create_new(path, mode, fd);
  }
  int open_private(const std::string& path, int* fd) override {
    return base_->open_private(path, fd);
  }
  int lock_exclusive(int fd) override { return base_->lock_exclusive(fd); }
  int truncate(int fd, std::uint64_t size) override { return base_->truncate(fd, size); }
  int read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
              std::size_t* got) override {
    return base_->read_at(fd, buffer, n, offset, got);
  }
  int write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) override {
    return base_->write_at(fd, buffer, n, offset);
  }
  int sync(int fd) override { return base_->sync(fd); }
  int close(int fd) override { return base_->close(fd); }
  int stat_open(int fd, FileInfo* info) override { return base_->stat_open(fd, info); }
  int stat_path(const std::string& path, bool follow_links, FileInfo* info) override {
    return base_->stat_path(path, follow_links, info);
  }
  int remove(const std::string& path) override { return base_->remove(path); }
  int rename(const std::string& from, const std::string& to) override {
    return base_->rename(from, to);
  }
  int exchange(const std::string& a, const std::string& b) override {
    return base_->exchange(a, b);
  }
  int sync_directory_of(const std::string& path) override { return base_->sync_directory_of(path); }
  int resolve_directory_of(const std::string& path, std::string* directory) override {
    return base_->resolve_directory_of(path, directory);
  }
  int claim_exclusive(const std::string& path, int* handle, bool* held) override {
    return base_->claim_exclusive(path, handle, held);
  }
  void release_exclusive(int handle) override { base_->release_exclusive(handle); }
  bool get_environment(const std::string& name, std::string* value) override {
    return base_->get_environment(name, value);
  }
  void write_console(const char* data, std::size_t n) override { base_->write_console(data, n); }
  void write_error_console(const char* data, std::size_t n) override {
    base_->write_error_console(data, n);
  }
  // Pairs with unread_console: if only one of the two is overridden, the other still acts on the
  // base's input.
  int read_console(char* buffer, std::size_t n, std::size_t* got) override {
    return base_->read_console(buffer, n, got);
  }
  bool console_input_is_terminal() override { return base_->console_input_is_terminal(); }
  bool console_output_is_terminal() override { return base_->console_output_is_terminal(); }
  void unread_console(std::size_t n) override { base_->unread_console(n); }
  int pending_interrupt() override { return base_->pending_interrupt(); }
  void clear_simulated_interrupt() override { base_->clear_simulated_interrupt(); }
  // Returning from a [[noreturn]] function is undefined behaviour, so the abort stops control from
  // running off the end here.
  [[noreturn]] void exit_process(int status) override {
    base_->exit_process(status);
    std::abort();  // the base's exit_process does not return either
  }

 protected:
  // An override passes its call on through this; calling its own method by plain name instead
  // would recurse.
  Platform* base() const { return base_; }

 private:
  // Set once by the constructor and not deleted here, so ownership stays with the creator.
  Platform* base_;
};

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_FORWARDING_PLATFORM_H_
