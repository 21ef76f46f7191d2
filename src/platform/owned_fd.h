// A descriptor with one owner: it is closed through the platform when its owner ends, on
// every path, an exception included. Move-only; `release` hands it on unclosed.
#ifndef KITPRUNE_PLATFORM_OWNED_FD_H_
#define KITPRUNE_PLATFORM_OWNED_FD_H_

#include <string>
#include <utility>

#include "platform/platform.h"

namespace kitprune {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; this owner holds none afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`; gives the close's error (0 for none),
  // for the callers to whom a failed close means lost data.
  int reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    return old >= 0 ? file_system().close(old) : 0;
  }

 private:
  int fd_ = -1;
};

// A hold on the directory of a path (Directories::hold_directory_of), given back when its
// owner ends. Move-only.
class DirectoryHold {
 public:
  DirectoryHold() = default;
  explicit DirectoryHold(const std::string& path) { directories().hold_directory_of(path, &hold_); }
  DirectoryHold(DirectoryHold&& other) noexcept : hold_(std::exchange(other.hold_, -1)) {}
  DirectoryHold& operator=(DirectoryHold&& other) noexcept {
    if (this != &other) {
      reset();
      hold_ = std::exchange(other.hold_, -1);
    }
    return *this;
  }
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;
  ~DirectoryHold() { reset(); }

  void reset() {
    if (hold_ >= 0) directories().release_directory(std::exchange(hold_, -1));
  }

 private:
  int hold_ = -1;
};

}  // namespace kitprune

#endif  // KITPRUNE_PLATFORM_OWNED_FD_H_
