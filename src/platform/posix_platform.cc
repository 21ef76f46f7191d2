// The real platform: POSIX calls, and the Linux lease that stands in for an exclusive open.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kitprune {
namespace {

// An open directory stream, closed by its owner on every path.
struct DirCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

volatile sig_atomic_t g_pending_signal = 0;

extern "C" void on_interrupt_signal(int signal_number) {
  if (g_pending_signal == 0) g_pending_signal = signal_number;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileInfo::Type::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileInfo::Type::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileInfo::Type::symlink;
  } else {
    info.type = FileInfo::Type::other;
  }
  info.mode = st.st_mode & 07777;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.links = st.st_nlink;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  return info;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether /proc is mounted to hide other users' processes from this one: then a scan
// cannot see them, and cannot even tell that it misses them.
bool process_list_hidden() {
  if (geteuid() == 0) return false;  // hidden processes are still shown to root
  FILE* mounts = fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return true;
  bool hidden = false;
  char* line = nullptr;
  std::size_t size = 0;
  // Of mounts stacked at /proc the last one listed is the one on top.
  while (getline(&line, &size, mounts) > 0) {
    const std::string entry = line;
    // Fields: id, parent, device, root, mount point, ...; the options of the file system
    // itself come after " - proc ".
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = entry.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || entry.compare(at, 6, "/proc ") != 0) continue;
    const std::size_t options = entry.find(" - proc ");
    if (options == std::string::npos) continue;
    const std::size_t hide = entry.find("hidepid=", options);
    if (hide == std::string::npos) {
      hidden = false;
      continue;
    }
    const std::size_t value_end = entry.find_first_of(", \n", hide);
    const std::string value = entry.substr(hide + 8, value_end - hide - 8);
    hidden = value != "0" && value != "off";
  }
  free(line);
  fclose(mounts);
  return hidden;
}

// Whether the descriptor `fd` of process `pid` holds an flock: its fdinfo has a "lock:" line
// for each lock of that open file (a waiter's is not listed there).
bool descriptor_holds_flock(const char* pid, const char* fd) {
  const std::string path = std::string("/proc/") + pid + "/fdinfo/" + fd;
  FILE* info = fopen(path.c_str(), "re");
  if (info == nullptr) return false;
  bool holds = false;
  char* line = nullptr;
  std::size_t size = 0;
  while (!holds && getline(&line, &size, info) > 0) {
    holds = std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, "FLOCK") != nullptr &&
            std::strstr(line, "->") == nullptr;
  }
  free(line);
  fclose(info);
  return holds;
}

// The live processes other than this one that have a descriptor of the file (dev, ino) that
// holds an flock, each once. The pid that /proc/locks gives is the one that took the lock,
// which may have ended while a child that inherited the descriptor holds it; so the
// descriptors are looked at instead. 0 when every process could be looked at; else the
// error that hid some (pids holds those that were seen).
int live_lock_holders(dev_t device, ino_t inode, std::vector<int>* pids) {
  if (process_list_hidden()) return EACCES;
  OpenDir proc(opendir("/proc"));
  if (!proc) return errno;
  const pid_t self = getpid();
  int hidden = 0;
  while (struct dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    const std::string dir = std::string("/proc/") + entry->d_name + "/fd";
    OpenDir fds(opendir(dir.c_str()));
    if (!fds) {
      // A process that ended meanwhile holds nothing; any other refusal hides one.
      if (errno != ENOENT && errno != ESRCH) hidden = errno;
      continue;
    }
    while (struct dirent* fd_entry = readdir(fds.get())) {
      if (fd_entry->d_name[0] == '.') continue;
      struct stat st;
      const std::string link = dir + "/" + fd_entry->d_name;
      if (stat(link.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode) continue;
      if (descriptor_holds_flock(entry->d_name, fd_entry->d_name)) {
        pids->push_back(static_cast<int>(pid));
        break;  // a process is named once, however many of its descriptors hold it
      }
    }
  }
  return hidden;
}

// Looks through one folder of a process's descriptors or mappings for the file (dev, ino),
// the descriptor named `skip` left out: ENOENT when nothing there refers to it, 0 when
// something does, else the errno value that hid an entry.
int look_for_open(const std::string& dir, const std::string& skip, dev_t device, ino_t inode) {
  OpenDir entries(opendir(dir.c_str()));
  if (!entries) {
    // A process that ended meanwhile has nothing open; any other refusal hides one.
    return errno == ESRCH ? ENOENT : errno;
  }
  while (struct dirent* entry = readdir(entries.get())) {
    if (entry->d_name[0] == '.' || skip == entry->d_name) continue;
    struct stat st;
    const std::string link = dir + "/" + entry->d_name;
    if (stat(link.c_str(), &st) == 0) {
      if (st.st_dev == device && st.st_ino == inode) return 0;
    } else if (errno == EACCES || errno == EPERM) {
      return errno;  // a descriptor or mapping that this user may not look at
    }
  }
  return ENOENT;
}

// Whether any descriptor or mapping of another process, or another descriptor of this one,
// refers to the file (dev, ino). Used where the file system grants no leases. Gives
// ENOENT when none does, 0 when one does, and any other errno value when some process's
// open files could not be seen; *why then says what hid them.
int other_open_exists(dev_t device, ino_t inode, int own_fd, std::string* why,
                      bool skip_self = false) {
  if (process_list_hidden()) {
    *why = "/proc hides the processes of other users";
    return EACCES;
  }
  OpenDir proc(opendir("/proc"));
  if (!proc) {
    const int e = errno;
    *why = "the process list cannot be read (" + error_text(e) + ")";
    return e;
  }
  const std::string self = std::to_string(getpid());
  int result = ENOENT;
  while (result == ENOENT) {
    errno = 0;
    struct dirent* entry = readdir(proc.get());
    if (entry == nullptr) {
      if (errno != 0) result = errno;
      break;
    }
    char* end = nullptr;
    strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    if (skip_self && self == entry->d_name) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    const std::string own = self == entry->d_name ? std::to_string(own_fd) : std::string();
    result = look_for_open(folder + "/fd", own, device, inode);
    if (result == ENOENT) result = look_for_open(folder + "/map_files", "", device, inode);
  }
  if (result == EACCES || result == EPERM) {
    *why = "the open files of other users' processes cannot be seen (" + error_text(result) + ")";
  } else if (result != 0 && result != ENOENT) {
    *why = "the open files of some process cannot be read (" + error_text(result) + ")";
  }
  return result;
}

// Where a lease was refused because the file is open: "" when another process may have it
// open, else the words that say that only this process has (its own descriptors are no
// other process's).
std::string open_here_only(dev_t device, ino_t inode, int own_fd) {
  if (look_for_open("/proc/self/fd", std::to_string(own_fd), device, inode) != 0) return "";
  std::string why;
  const int others = other_open_exists(device, inode, own_fd, &why, true);
  if (others == ENOENT) return "open in this run itself, and in no other process";
  if (others == 0) return "";
  return "open in this run itself; whether another process has it open too cannot be told: " + why;
}

// Why no write lease could be taken, where the refusal does not mean another open.
std::string lease_refusal(int error) {
  if (error == EACCES || error == EPERM) return "no lease on a file of another owner";
  if (error == EINVAL) return "the file system grants no leases";
  return "no lease (" + error_text(error) + ")";
}

// The real pieces, all in one object: they share nothing but the process they serve.
class PosixPlatform final : public FileSystem,
                            public Directories,
                            public FileLocks,
                            public ConsoleDevice,
                            public ProcessControl {
 public:
  PosixPlatform() = default;
  PosixPlatform(const PosixPlatform&) = delete;
  PosixPlatform& operator=(const PosixPlatform&) = delete;
  ~PosixPlatform() override { wait_for_freeing(); }

  int open_existing(const std::string& path, bool writable, int* fd) override {
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    return open_with(path, flags, 0, fd);
  }

  int create_new(const std::string& path, unsigned mode, int* fd) override {
    const int error = open_with(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode, fd);
    if (error == 0) made_files_.push_back(*fd);
    return error;
  }

  int open_private(const std::string& path, int* fd) override {
    return open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600,
                     fd);
  }

  int open_no_follow(const std::string& path, int* fd) override {
    return open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0, fd);
  }

  int lock_exclusive(int fd) override {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int lock_shared(int fd) override {
    while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int open_lock(const std::string& path, int* fd, bool* created) override {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int error = 0;
    // A file that was there a moment ago may be gone when it is opened (its last holder
    // removed it): that is no missing directory, and the file is made anew.
    for (int attempt = 0; attempt < 100; ++attempt) {
      *created = true;
      error = open_with(path, flags | O_CREAT | O_EXCL, 0644, fd);
      if (error != EEXIST) return error;
      *created = false;
      error = open_with(path, flags, 0, fd);
      if (error != ENOENT) return error;
    }
    // Never ENOENT here: the directory is there, the file only came and went.
    return EAGAIN;
  }

  int set_mode(int fd, unsigned mode) override {
    if (!made_here(fd)) return EPERM;
    return fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  int set_owner(int fd, unsigned owner, unsigned group) override {
    if (!made_here(fd)) return EPERM;
    return fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0 : errno;
  }

  unsigned creation_mask() override {
    // One thread: the mask is put back at once.
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
  }

  int truncate(int fd, std::uint64_t size) override {
    while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
              std::size_t* got) override {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    *got = done;
    return 0;
  }

  int write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = pwrite(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (r == 0) return ENOSPC;
      done += static_cast<std::size_t>(r);
    }
    return 0;
  }

  int sync(int fd) override {
    if (fsync(fd) == 0) return 0;
    // Some file systems cannot flush a directory; that is no failure of the data.
    if ((errno == EINVAL || errno == EROFS) && is_directory(fd)) return 0;
    return errno;
  }

  void sync_together(const std::vector<int>& fds, std::vector<int>* errors) override {
    errors->assign(fds.size(), 0);
    std::vector<std::thread> others;
    // Signals stay with the main thread, which handles them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      try {
        others.emplace_back([this, &fds, errors, i] { (*errors)[i] = sync(fds[i]); });
      } catch (...) {
        (*errors)[i] = -1;  // no thread: flushed below
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!fds.empty()) (*errors)[0] = sync(fds[0]);
    for (std::thread& t : others) t.join();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((*errors)[i] == -1) (*errors)[i] = sync(fds[i]);
    }
  }

  int copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd, std::uint64_t to_offset,
                      std::size_t n, std::size_t* copied) override {
    *copied = 0;
    while (*copied < n) {
      loff_t in = static_cast<loff_t>(from_offset + *copied);
      loff_t out = static_cast<loff_t>(to_offset + *copied);
      const ssize_t r = ::copy_file_range(from_fd, &in, to_fd, &out, n - *copied, 0);
      if (r < 0) {
        // An interrupt to act on ends the copy short; the caller looks at it.
        if (errno == EINTR) {
          if (g_pending_signal != 0) return 0;
          continue;
        }
        return errno;
      }
      if (r == 0) break;
      *copied += static_cast<std::size_t>(r);
    }
    return 0;
  }

  int sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) override {
    while (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(n),
                             SYNC_FILE_RANGE_WRITE) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int close(int fd) override {
    made_files_.erase(std::remove(made_files_.begin(), made_files_.end(), fd), made_files_.end());
    // A close interrupted by a signal has still released the descriptor on Linux.
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

  int stat_open(int fd, FileInfo* info) override {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    *info = info_of(st);
    return 0;
  }

  int stat_path(const std::string& path, bool follow_links, FileInfo* info) override {
    // No file has a name with a NUL byte; the system would look at the shorter name.
    if (path.find('\0') != std::string::npos) {
      *info = FileInfo{};
      return 0;
    }
    struct stat st;
    const At at = at_of(path);
    const int r = fstatat(at.directory, at.name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        *info = FileInfo{};
        return 0;
      }
      return errno;
    }
    *info = info_of(st);
    return 0;
  }

  int remove(const std::string& path) override {
    if (path.find('\0') != std::string::npos) return ENOENT;
    const At at = at_of(path);
    return unlinkat(at.directory, at.name, 0) == 0 ? 0 : errno;
  }

  // Later: the file is held open while its name goes, so the unlink only removes the name;
  // its blocks are freed when a thread of its own closes it, beside the caller's next steps.
  int remove_file(const std::string& path, const FileInfo& file, bool later,
                  bool* removed) override {
    int fd = -1;
    if (!later || path.find('\0') != std::string::npos ||
        open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0, &fd) != 0) {
      return Directories::remove_file(path, file, false, removed);
    }
    FileInfo at;
    *removed = false;
    int error = 0;
    if (stat_open(fd, &at) == 0 && at.regular() && at.same_file_as(file)) {
      error = remove(path);
      *removed = error == 0;
    }
    if (!*removed) {
      ::close(fd);
      return error;
    }
    close_beside(fd);
    return 0;
  }

  int remove_freeing_later(const std::string& path) override {
    int fd = -1;
    if (path.find('\0') != std::string::npos ||
        open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0, &fd) != 0) {
      return remove(path);
    }
    const int error = remove(path);
    if (error != 0) {
      ::close(fd);
      return error;
    }
    close_beside(fd);
    return 0;
  }

  void wait_for_freeing() override {
    for (std::thread& t : freeing_) t.join();
    freeing_.clear();
  }

  int rename(const std::string& from, const std::string& to) override {
    return rename_with(from, to, 0);
  }

  int rename_noreplace(const std::string& from, const std::string& to) override {
    return rename_with(from, to, RENAME_NOREPLACE);
  }

  int exchange(const std::string& a, const std::string& b) override {
    return rename_with(a, b, RENAME_EXCHANGE);
  }

  int sync_directory_of(const std::string& path) override {
    const int fd = open_directory(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int result = fsync(fd) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory; that is no failure of the data.
    if (result == EINVAL || result == EROFS) result = 0;
    ::close(fd);
    return result;
  }

  int open_directory_of(const std::string& path, int* fd) override {
    const int opened = open_directory(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return errno;
    *fd = opened;
    return 0;
  }

  int list_directory_of(const std::string& path, std::vector<std::string>* names) override {
    names->clear();
    // Read straight from the descriptor: opendir would look at it first to size its buffer.
    const int fd = open_directory(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    alignas(struct dirent64) char buffer[32768];
    int error = 0;
    for (;;) {
      const ssize_t got = getdents64(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) error = errno;
        break;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
        at += entry->d_reclen;
      }
    }
    ::close(fd);
    return error;
  }

  int free_space_of(const std::string& path, std::uint64_t* bytes) override {
    struct statvfs fs;
    const At at = at_of(path);
    const int r = at.directory == AT_FDCWD ? statvfs(directory_of(path).c_str(), &fs)
                                           : fstatvfs(at.directory, &fs);
    if (r != 0) return errno;
    *bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return 0;
  }

  void hold_directory_of(const std::string& path, int* hold) override {
    *hold = -1;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.find('\0') != std::string::npos) return;
    const std::string prefix = path.substr(0, slash + 1);
    for (HeldDirectory& held : held_directories_) {
      if (held.prefix == prefix) {
        ++held.holds;
        *hold = held.fd;
        return;
      }
    }
    // O_PATH: a directory that may be searched but not read is held too.
    const int fd = open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    held_directories_.push_back(HeldDirectory{prefix, fd, 1});
    *hold = fd;
  }

  void release_directory(int hold) override {
    for (auto it = held_directories_.begin(); it != held_directories_.end(); ++it) {
      if (it->fd != hold) continue;
      if (--it->holds == 0) {
        ::close(it->fd);
        held_directories_.erase(it);
      }
      return;
    }
  }

  int may_write(const std::string& path) override {
    struct stat st;
    const At at = at_of(path);
    if (fstatat(at.directory, at.name, &st, 0) != 0) return errno;
    // A directory is written by making names in it, which needs search as well.
    const int wanted = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    return faccessat(at.directory, at.name, wanted, AT_EACCESS) == 0 ? 0 : errno;
  }

  int resolve_directory_of(const std::string& path, std::string* directory) override {
    char resolved[PATH_MAX];
    if (realpath(directory_of(path).c_str(), resolved) == nullptr) return errno;
    *directory = resolved;
    return 0;
  }

  int resolve_path(const std::string& path, std::string* resolved) override {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return errno;
    *resolved = buffer;
    return 0;
  }

  int make_private_directory(const std::string& prefix, std::string* path) override {
    std::string name = prefix + "XXXXXX";
    if (name.find('\0') != std::string::npos) return EINVAL;
    if (mkdtemp(name.data()) == nullptr) return errno;
    *path = name;
    return 0;
  }

  int remove_directory(const std::string& path) override {
    if (path.find('\0') != std::string::npos) return ENOENT;
    return rmdir(path.c_str()) == 0 ? 0 : errno;
  }

  Status claim_exclusive(const std::string& path, int* handle, bool* held, bool tell_why) override {
    *held = false;
    *handle = -1;
    int fd = -1;
    // A refused open counts as in use, whatever the reason.
    if (const int e = open_with(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0, &fd);
        e != 0) {
      return Status::in_words(
          "cannot open it to tell whether another process has it open: " + error_text(e), path);
    }
    struct stat st;
    const bool examined = fstat(fd, &st) == 0;
    if (!examined || !S_ISREG(st.st_mode)) {
      // Nothing but a regular file can be held; the reason says what is there instead.
      Status in_use = Status::in_words(!examined ? "cannot be examined: " + error_text(errno)
                                       : S_ISDIR(st.st_mode) ? std::string("is a directory")
                                                             : std::string("not a regular file"),
                                       path);
      ::close(fd);
      return in_use;
    }
    // A write lease is granted only while no other open of the file exists anywhere.
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      *held = true;
      *handle = fd;
      return Status();
    }
    const int lease_error = errno;
    if (lease_error == EAGAIN || lease_error == EBUSY) {
      Status in_use;
      if (tell_why) in_use = Status::in_words(open_here_only(st.st_dev, st.st_ino, fd), path);
      ::close(fd);
      return in_use;
    }
    // No leases on this file system (or not the owner): look for other opens instead.
    // Where the look cannot see every process, the file may well be open: it is in use.
    std::string why;
    if (const int e = other_open_exists(st.st_dev, st.st_ino, fd, &why); e != ENOENT) {
      Status in_use;
      if (e != 0) {
        in_use = Status::in_words("cannot tell whether another process has it open: " +
                                      lease_refusal(lease_error) + ", and " + why,
                                  path);
      }
      ::close(fd);
      return in_use;
    }
    *held = true;
    *handle = fd;
    return Status();
  }

  void release_exclusive(int handle) override {
    // The close ends the lease: the descriptor is the only one of its open file.
    if (handle >= 0) ::close(handle);
  }

  int lock_holders(int fd, std::vector<int>* pids) override {
    pids->clear();
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    return live_lock_holders(st.st_dev, st.st_ino, pids);
  }

  // Asked once a run: nothing here changes the process's user.
  unsigned user_id() override {
    if (!user_known_) {
      user_ = geteuid();
      user_known_ = true;
    }
    return user_;
  }
  void forget_run_answers() override { user_known_ = false; }

  std::string user_name(unsigned user) override {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return "";
    return found->pw_name;
  }

  std::int64_t now_seconds() override { return static_cast<std::int64_t>(time(nullptr)); }

  void wait_milliseconds(int milliseconds) override {
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  bool get_environment(const std::string& name, std::string* value) override {
    const char* v = getenv(name.c_str());
    if (v == nullptr) return false;
    *value = v;
    return true;
  }

  int write_console(const char* data, std::size_t n) override {
    while (n > 0) {
      const ssize_t r = write(STDOUT_FILENO, data, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (r == 0) return ENOSPC;
      data += r;
      n -= static_cast<std::size_t>(r);
    }
    return 0;
  }

  void write_error_console(const char* data, std::size_t n) override {
    while (n > 0) {
      const ssize_t r = write(STDERR_FILENO, data, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to say it
      }
      data += r;
      n -= static_cast<std::size_t>(r);
    }
  }

  int read_console(char* buffer, std::size_t n, std::size_t* got) override {
    *got = 0;
    // Wait with the interrupt signals unblocked only inside ppoll, so that a signal that
    // arrives just before the wait still ends it.
    sigset_t interrupts, previous;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGHUP);
    sigaddset(&interrupts, SIGQUIT);
    sigprocmask(SIG_BLOCK, &interrupts, &previous);
    for (;;) {
      if (g_pending_signal != 0) break;
      struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
      const int r = ppoll(&pfd, 1, nullptr, &previous);
      if (r >= 0 || errno != EINTR) break;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (g_pending_signal != 0) return EINTR;
    for (;;) {
      const ssize_t r = read(STDIN_FILENO, buffer, n);
      if (r >= 0) {
        *got = static_cast<std::size_t>(r);
        return 0;
      }
      if (errno == EINTR) {
        if (g_pending_signal != 0) return EINTR;
        continue;
      }
      if (errno == EAGAIN) {
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        poll(&pfd, 1, -1);
        continue;
      }
      return errno;
    }
  }

  bool console_input_is_terminal() override { return isatty(STDIN_FILENO) == 1; }
  // Asked before every line: the answer cannot change while the process runs.
  bool console_output_is_terminal() override {
    if (output_terminal_ < 0) output_terminal_ = isatty(STDOUT_FILENO) == 1 ? 1 : 0;
    return output_terminal_ == 1;
  }

  void unread_console(std::size_t n) override {
    if (n > 0) lseek(STDIN_FILENO, -static_cast<off_t>(n), SEEK_CUR);
  }

  int pending_interrupt() override { return g_pending_signal; }

  [[noreturn]] void exit_process(int status) override { _exit(status); }

  [[noreturn]] void end_as_broken_pipe() override {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);  // not reached: the signal's default action ends the process
  }

 private:
  // The owner and mode of a file are changed only where this process made it: a file that
  // was another user's may have names of hers elsewhere, and an owner changed would hand
  // her a file of this process's user.
  bool made_here(int fd) const {
    return std::find(made_files_.begin(), made_files_.end(), fd) != made_files_.end();
  }

  // Closes a removed file's descriptor on a thread of its own: the blocks are freed there.
  void close_beside(int fd) {
    // Signals stay with the main thread, which handles them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
      freeing_.emplace_back([fd] { ::close(fd); });
    } catch (...) {
      ::close(fd);  // no thread: freed here
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  // The descriptors of the files this process made, while they are open: a descriptor leaves
  // the list as it is closed here, and every descriptor of a file made is closed here, so a
  // number given again to another file is never taken for one made.
  std::vector<int> made_files_;
  int output_terminal_ = -1;          // whether standard output is a terminal, once asked (else -1)
  std::vector<std::thread> freeing_;  // each closes one removed file (remove_file, later)

  static bool is_directory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  }

  // A directory held (hold_directory_of), by the spelling of its path up to the last "/".
  struct HeldDirectory {
    std::string prefix;
    int fd = -1;
    int holds = 0;
  };
  std::vector<HeldDirectory> held_directories_;
  // The user of this run (user_id).
  unsigned user_ = 0;
  bool user_known_ = false;

  // Where a call on `path` goes: the held directory of its directory part and the name in
  // it, or the path itself from the current directory.
  struct At {
    int directory = AT_FDCWD;
    const char* name = nullptr;
  };
  At at_of(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash + 1 < path.size()) {
      for (const HeldDirectory& held : held_directories_) {
        if (held.prefix.size() == slash + 1 && path.compare(0, slash + 1, held.prefix) == 0) {
          return At{held.fd, path.c_str() + slash + 1};
        }
      }
    }
    return At{AT_FDCWD, path.c_str()};
  }

  // Opens the directory that holds `path`: the held one where there is one; -1 and errno
  // where it cannot be opened.
  int open_directory(const std::string& path, int flags) const {
    const At at = at_of(path);
    if (at.directory != AT_FDCWD) return openat(at.directory, ".", flags);
    return open(directory_of(path).c_str(), flags);
  }

  int rename_with(const std::string& from, const std::string& to, unsigned flags) const {
    const At a = at_of(from);
    const At b = at_of(to);
    return renameat2(a.directory, a.name, b.directory, b.name, flags) == 0 ? 0 : errno;
  }

  int open_with(const std::string& path, int flags, unsigned mode, int* fd) const {
    // A name with a NUL byte would reach the system as another, shorter name.
    if (path.find('\0') != std::string::npos) return EINVAL;
    const At at = at_of(path);
    for (;;) {
      const int r = openat(at.directory, at.name, flags, static_cast<mode_t>(mode));
      if (r >= 0) {
        *fd = r;
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
};

// The pieces installed: one value, replaced as a whole.
Platform g_platform;

PosixPlatform& posix() {
  static PosixPlatform instance;
  return instance;
}

}  // namespace

Platform posix_platform() {
  PosixPlatform& real = posix();
  return Platform{&real, &real, &real, &real, &real};
}

FileSystem& file_system() {
  return g_platform.file_system != nullptr ? *g_platform.file_system : posix();
}
Directories& directories() {
  return g_platform.directories != nullptr ? *g_platform.directories : posix();
}
FileLocks& file_locks() {
  return g_platform.file_locks != nullptr ? *g_platform.file_locks : posix();
}
ConsoleDevice& console_device() {
  return g_platform.console != nullptr ? *g_platform.console : posix();
}
ProcessControl& process_control() {
  return g_platform.process != nullptr ? *g_platform.process : posix();
}

Platform platform() {
  return Platform{&file_system(), &directories(), &file_locks(), &console_device(),
                  &process_control()};
}

void set_platform(const Platform& p) { g_platform = p; }

void prepare_process() {
  // One poll tells which of the three is closed (POLLNVAL), whatever each one is; asked for
  // no events and not waiting, it returns at once.
  struct pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const bool polled = poll(standard, 3, 0) >= 0;
  for (int fd = 0; fd <= 2; ++fd) {
    const bool closed = polled ? (standard[fd].revents & POLLNVAL) != 0
                               : fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (closed) {
      // open takes the lowest free descriptor, which is this one.
      const int opened = open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) ::close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // The kernel announces a lease break with SIGIO, whose default action would end us.
  signal(SIGIO, SIG_IGN);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read must return
  // Ctrl-\ ends a run like Ctrl-C: scratch files removed, no core file left behind.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &action, nullptr);
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace kitprune
