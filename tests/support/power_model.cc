#include "support/power_model.h"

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

#include "support/fault_platform.h"

namespace kitprune {

namespace {

// The power-loss model works beside the calls it watches, with plain POSIX calls of its own
// (not counted, never failed).
std::string absolute_directory_of(const std::string& path) {
  // "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".", each then resolved.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  char resolved[PATH_MAX];
  // Resolving makes different spellings of a directory share one key in durable_. Where that
  // fails, the path serves as it was written.
  return ::realpath(directory.c_str(), resolved) != nullptr ? resolved : directory;
}

std::string name_in_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inode_key(const struct stat& st) {
  // Inode numbers are unique only within one device, so the device is part of the key.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string contents_of(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty, the same as an empty one.
  if (fd < 0) return text;
  char block[65536];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) text.append(block, n);
  ::close(fd);
  return text;
}

// Ends the test program at once, since a run on a half-built model would prove nothing. It prints
// errno, so call it straight after the call that failed.
[[noreturn]] void model_failed(const std::string& what) {
  std::fprintf(stderr, "power-loss model: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace

// The console and process pieces are null: this class forwards file calls only. counter_ is the
// same object as the base, kept under its own type for calls().
PowerModel::PowerModel(FaultFileSystem* below, const SimulatedProcess* process)
    : ForwardingFileSet(Platform{below, below, below, nullptr, nullptr}),
      counter_(below),
      process_(process) {}

// Tracking starts from here on. The shadow directory must be on the same file system as the
// tracked files, since hard links cannot cross to another.
void PowerModel::model_power_loss(const std::string& shadow_directory, const std::string& focus) {
  modelling_ = true;
  shadow_ = shadow_directory;
  char resolved[PATH_MAX];
  // Resolved in the same way as the keys of durable_, because the two are compared as strings.
  focus_ = ::realpath(focus.c_str(), resolved) != nullptr ? resolved : focus;
}

// `fresh` matters only the first time an inode is met; a known one keeps its durable contents. If
// a file held "abc" when first met and then grows to "abcd" with no sync, "abc" stays the durable
// text.
std::string PowerModel::inode_tracked(const std::string& path, bool fresh) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) model_failed("cannot look at " + path);
  const std::string key = inode_key(st);
  // What stood before the model began counts as flushed; a new file holds nothing yet.
  if (inodes_.count(key) == 0) inodes_[key].durable = fresh ? "" : contents_of(path);
  return key;
}

void PowerModel::keep_before_it_goes(const std::string& path) {
  struct stat st;
  // Outside the model, and for a missing path or anything but a regular file, there is nothing to
  // keep.
  if (!modelling_ || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto it = inodes_.find(inode_key(st));
  // An inode the model never met has no durable state to bring back, and one shadow for each inode
  // is enough.
  if (it == inodes_.end() || !it->second.shadow.empty()) return;
  // A name of its own, made only now: while the run uses the file its link count is its own.
  it->second.shadow = shadow_ + "/" + std::to_string(++shadow_count_);
  if (::link(path.c_str(), it->second.shadow.c_str()) != 0) model_failed("cannot keep " + path);
}

// Gives the directory's key and, the first time, records its present names and contents as
// durable. Later calls only look up the key.
std::string PowerModel::directory_tracked(const std::string& path) {
  const std::string directory = absolute_directory_of(path);
  if (!modelling_ || durable_.count(directory) != 0) return directory;
  // The entry is made even when the directory cannot be read, so it is not tried again.
  std::map<std::string, std::string>& names = durable_[directory];
  if (DIR* dir = ::opendir(directory.c_str()); dir != nullptr) {
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string file = directory + "/" + entry->d_name;
      struct stat st;
      // Only regular files are recorded, so a power cut leaves subdirectories and symbolic links
      // as they are.
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        names[entry->d_name] = inode_tracked(file, false);
      }
    }
    ::closedir(dir);
  }
  return directory;
}

// Call this only after the change has succeeded: a link is looked up under its new name and a move
// under `b`, where the file now stands.
void PowerModel::note_change(NameChange::Kind kind, const std::string& a, const std::string& b) {
  if (!modelling_) return;
  const std::string from = directory_tracked(a);
  NameChange change{kind, from, name_in_directory(a), b.empty() ? "" : name_in_directory(b),
                    "",   ""};
  // A new file starts with empty durable contents, so until it is synced a cut can leave its name
  // with nothing in it.
  if (kind == NameChange::Kind::link) change.inode = inode_tracked(a, true);
  if (kind == NameChange::Kind::move) {
    // The file moved: where its old name never reached the disk, its new one still may.
    struct stat st;
    if (::lstat(b.c_str(), &st) != 0) model_failed("cannot look at " + b);
    change.inode = inode_key(st);
    // Stays empty for a move within one directory, which is how flush_directory tells the two
    // cases apart.
    if (directory_tracked(b) != from) change.to_directory = directory_tracked(b);
  }
  pending_.push_back(change);
}

// Applies the pending changes that touch this directory to its durable names, in the order they
// were made, and keeps the others pending. The order counts: creating t and then moving t to f
// must end with f alone.
void PowerModel::flush_directory(const std::string& directory) {
  std::vector<NameChange> rest;
  for (const NameChange& c : pending_) {
    if (!c.touches(directory)) {
      rest.push_back(c);
      continue;
    }
    std::map<std::string, std::string>& names = durable_[c.directory];
    // A move between directories is applied to both sides at once, so the file cannot end up
    // durable under neither name.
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
        // With a on inode 1 and b on inode 2, moving a to b leaves just b on inode 1.
        names[c.b] = c.inode;
        names.erase(c.a);
        break;
      case NameChange::Kind::exchange:
        // Looked up with count first, because [] on a missing name would add it with an empty key.
        if (names.count(c.a) != 0 && names.count(c.b) != 0) std::swap(names[c.a], names[c.b]);
        break;
    }
  }
  pending_.swap(rest);
}

int PowerModel::pending_name_changes() const {
  return static_cast<int>(std::count_if(pending_.begin(), pending_.end(), [&](const NameChange& c) {
    return c.directory == focus_;
  }));
}

// Works in stages: choose the name changes that survive, apply them, give each durable file a
// shadow, rebuild the directories from the shadows, and put back the durable contents. Each stage
// needs the one before it.
void PowerModel::power_cut(PowerKeep keep) {
  // The end of the process closes every descriptor, whoever held it (and with them the
  // holds on files that would be broken by the opens below).
  for (int fd : open_fds_) ::close(fd);
  // An emptied set also tells release_exclusive that its handle has already been closed.
  open_fds_.clear();
  // The name changes that reach the disk, directory by directory, in the order they were
  // made; then each directory is made to hold just its durable names.
  int index = 0;
  const int pending = pending_name_changes();
  pending_at_cut_ = pending;
  std::vector<NameChange> kept;
  for (const NameChange& c : pending_) {
    // Changes that do not touch the focus directory are lost, whatever `keep` says.
    if (!c.touches(focus_)) continue;
    ++index;
    // index counts from 1. With three pending changes and k = 2, `only` keeps the second and
    // `all_but` the first and third; a kind not named here keeps none.
    const bool keeps = keep.kind == PowerKeep::Kind::all ||
                       (keep.kind == PowerKeep::Kind::only && index == keep.k) ||
                       (keep.kind == PowerKeep::Kind::all_but && index != keep.k && pending > 0);
    if (keeps) kept.push_back(c);
  }
  pending_.swap(kept);
  // flush_directory may look up or add entries in durable_ during this walk, as a map's iterators
  // stay valid when entries are added.
  for (auto& [directory, names] : durable_) flush_directory(directory);
  // Every file that a durable name leads to gets a name of its own first, so that making a
  // directory hold just its durable names loses none of them.
  std::map<std::string, std::string> current;  // inode -> a name it has now
  for (const auto& [directory, names] : durable_) {
    if (DIR* dir = ::opendir(directory.c_str()); dir != nullptr) {
      while (struct dirent* entry = ::readdir(dir)) {
        struct stat st;
        const std::string file = directory + "/" + entry->d_name;
        // For a file with several names the last one read wins; any of them will do as the source
        // of a link.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) current[inode_key(st)] = file;
      }
      ::closedir(dir);
    }
  }
  for (const auto& [directory, names] : durable_) {
    for (const auto& [name, key] : names) {
      // A durable file with no name left in these directories is not in `current`; its shadow was
      // made when its name was removed or replaced.
      if (const auto it = current.find(key); it != current.end()) keep_before_it_goes(it->second);
    }
  }
  for (auto& [directory, names] : durable_) {
    // The names are gathered before any is removed, because removing entries during a readdir walk
    // leaves it open which ones are still returned.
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
      // Takes away files whose creation or move to this name never became durable.
      if (names.count(name) == 0) ::unlink((directory + "/" + name).c_str());
    }
    for (const auto& [name, key] : names) {
      const std::string file = directory + "/" + name;
      struct stat st;
      // The name already leads to the right inode. Otherwise, say after an unflushed rename of t
      // over f, f leads to the new file and has to be linked back to the old one from its shadow.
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
      // Rewritten in place, not replaced, so the inode and its other links stay.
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
  // From here on enter answers EIO, so code that still runs after the cut cannot change the
  // restored files.
  powered_off_ = true;
}

void PowerModel::power_cut_at_call(int n, PowerKeep keep) {
  // With 10 calls made and n = 1 this is 11, which enter compares with calls() + 1, so the cut
  // comes just before the next call.
  power_cut_at_ = counter_->calls() + n;
  keep_ = keep;
}

int PowerModel::enter() {
  if (powered_off_) return EIO;
  // The call the cut comes at is counted below, as every call made is.
  if (power_cut_at_ != 0 && counter_->calls() + 1 == power_cut_at_) {
    power_cut(keep_);
    // No exception: the call may come from a destructor, which must not throw.
    if (process_->ends_by_exception) return EIO;
    ::kill(::getpid(), SIGKILL);
  }
  return 0;
}

#define KITPRUNE_ENTER()                         \
  do {                                           \
    if (int off = enter(); off != 0) return off; \
  } while (0)

int PowerModel::open_existing(const std::string& path, bool writable, int* fd) {
  KITPRUNE_ENTER();
  directory_tracked(path);
  const int error = ForwardingFileSystem::open_existing(path, writable, fd);
  opened(error, *fd);
  return error;
}
int PowerModel::create_new(const std::string& path, unsigned mode, int* fd) {
  KITPRUNE_ENTER();
  directory_tracked(path);
  const int error = ForwardingFileSystem::create_new(path, mode, fd);
  opened(error, *fd);
  if (error == 0) note_change(NameChange::Kind::link, path, "");
  return error;
}
int PowerModel::open_private(const std::string& path, int* fd) {
  KITPRUNE_ENTER();
  directory_tracked(path);
  struct stat st;
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  const int error = ForwardingFileSystem::open_private(path, fd);
  opened(error, *fd);
  if (error == 0 && !existed) note_change(NameChange::Kind::link, path, "");
  return error;
}
int PowerModel::open_no_follow(const std::string& path, int* fd) {
  KITPRUNE_ENTER();
  const int error = ForwardingFileSystem::open_no_follow(path, fd);
  opened(error, *fd);
  return error;
}
int PowerModel::truncate(int fd, std::uint64_t size) {
  KITPRUNE_ENTER();
  return ForwardingFileSystem::truncate(fd, size);
}
int PowerModel::set_mode(int fd, unsigned mode) {
  KITPRUNE_ENTER();
  return ForwardingFileSystem::set_mode(fd, mode);
}
int PowerModel::set_owner(int fd, unsigned owner, unsigned group) {
  KITPRUNE_ENTER();
  return ForwardingFileSystem::set_owner(fd, owner, group);
}
int PowerModel::read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
                        std::size_t* got) {
  KITPRUNE_ENTER();
  return ForwardingFileSystem::read_at(fd, buffer, n, offset, got);
}
int PowerModel::write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) {
  KITPRUNE_ENTER();
  return ForwardingFileSystem::write_at(fd, buffer, n, offset);
}
int PowerModel::sync(int fd) {
  KITPRUNE_ENTER();
  const int error = ForwardingFileSystem::sync(fd);
  if (error != 0 || !modelling_) return error;
  if (const auto it = directory_fds_.find(fd); it != directory_fds_.end()) {
    flush_directory(it->second);
  } else if (struct stat st; ::fstat(fd, &st) == 0 && inodes_.count(inode_key(st)) != 0) {
    inodes_[inode_key(st)].durable = contents_of("/proc/self/fd/" + std::to_string(fd));
  }
  return 0;
}
int PowerModel::copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd,
                                std::uint64_t to_offset, std::size_t n, std::size_t* copied) {
  *copied = 0;
  KITPRUNE_ENTER();
  return ForwardingFileSystem::copy_file_range(from_fd, from_offset, to_fd, to_offset, n, copied);
}
int PowerModel::sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) {
  KITPRUNE_ENTER();
  return ForwardingFileSystem::sync_file_range(fd, offset, n);
}
int PowerModel::close(int fd) {
  // Without power the process is gone, and its descriptors with it.
  if (powered_off_ || enter() != 0) return 0;
  // The descriptor is released even when close reports an error, as on Linux.
  directory_fds_.erase(fd);
  open_fds_.erase(fd);
  return ForwardingFileSystem::close(fd);
}
int PowerModel::stat_open(int fd, FileInfo* info) {
  KITPRUNE_ENTER();
  return ForwardingFileSystem::stat_open(fd, info);
}
int PowerModel::free_space_of(const std::string& path, std::uint64_t* bytes) {
  KITPRUNE_ENTER();
  return ForwardingDirectories::free_space_of(path, bytes);
}
int PowerModel::stat_path(const std::string& path, bool follow_links, FileInfo* info) {
  KITPRUNE_ENTER();
  directory_tracked(path);
  return ForwardingDirectories::stat_path(path, follow_links, info);
}
int PowerModel::remove(const std::string& path) {
  KITPRUNE_ENTER();
  directory_tracked(path);
  keep_before_it_goes(path);
  const int error = ForwardingDirectories::remove(path);
  if (error == 0) note_change(NameChange::Kind::unlink, path, "");
  return error;
}
int PowerModel::rename(const std::string& from, const std::string& to) {
  KITPRUNE_ENTER();
  directory_tracked(from);
  directory_tracked(to);
  keep_before_it_goes(to);
  const int error = ForwardingDirectories::rename(from, to);
  if (error == 0) note_change(NameChange::Kind::move, from, to);
  return error;
}
int PowerModel::rename_noreplace(const std::string& from, const std::string& to) {
  KITPRUNE_ENTER();
  directory_tracked(from);
  directory_tracked(to);
  const int error = ForwardingDirectories::rename_noreplace(from, to);
  if (error == 0) note_change(NameChange::Kind::move, from, to);
  return error;
}
int PowerModel::exchange(const std::string& a, const std::string& b) {
  KITPRUNE_ENTER();
  directory_tracked(a);
  const int error = ForwardingDirectories::exchange(a, b);
  if (error == 0) note_change(NameChange::Kind::exchange, a, b);
  return error;
}
int PowerModel::sync_directory_of(const std::string& path) {
  KITPRUNE_ENTER();
  const int error = ForwardingDirectories::sync_directory_of(path);
  if (error == 0 && modelling_) flush_directory(directory_tracked(path));
  return error;
}
int PowerModel::open_directory_of(const std::string& path, int* fd) {
  KITPRUNE_ENTER();
  const std::string directory = directory_tracked(path);
  const int error = ForwardingDirectories::open_directory_of(path, fd);
  opened(error, *fd);
  if (error == 0 && modelling_) directory_fds_[*fd] = directory;
  return error;
}
int PowerModel::list_directory_of(const std::string& path, std::vector<std::string>* names) {
  KITPRUNE_ENTER();
  return ForwardingDirectories::list_directory_of(path, names);
}
int PowerModel::resolve_directory_of(const std::string& path, std::string* directory) {
  KITPRUNE_ENTER();
  return ForwardingDirectories::resolve_directory_of(path, directory);
}
int PowerModel::resolve_path(const std::string& path, std::string* resolved) {
  KITPRUNE_ENTER();
  return ForwardingDirectories::resolve_path(path, resolved);
}
int PowerModel::make_private_directory(const std::string& prefix, std::string* path) {
  KITPRUNE_ENTER();
  return ForwardingDirectories::make_private_directory(prefix, path);
}
int PowerModel::remove_directory(const std::string& path) {
  KITPRUNE_ENTER();
  return ForwardingDirectories::remove_directory(path);
}
int PowerModel::lock_exclusive(int fd) {
  KITPRUNE_ENTER();
  return ForwardingFileLocks::lock_exclusive(fd);
}
int PowerModel::lock_shared(int fd) {
  KITPRUNE_ENTER();
  return ForwardingFileLocks::lock_shared(fd);
}
int PowerModel::open_lock(const std::string& path, int* fd, bool* created) {
  *created = false;
  KITPRUNE_ENTER();
  directory_tracked(path);
  const int error = ForwardingFileLocks::open_lock(path, fd, created);
  opened(error, *fd);
  if (error == 0 && *created) note_change(NameChange::Kind::link, path, "");
  return error;
}
Status PowerModel::claim_exclusive(const std::string& path, int* handle, bool* held,
                                   bool tell_why) {
  if (int off = enter(); off != 0) return Status(off, "", path);
  Status claimed = ForwardingFileLocks::claim_exclusive(path, handle, held, tell_why);
  if (*handle >= 0) opened(0, *handle);
  return claimed;
}
void PowerModel::release_exclusive(int handle) {
  if (powered_off_ && open_fds_.count(handle) == 0) return;
  open_fds_.erase(handle);
  ForwardingFileLocks::release_exclusive(handle);
}
int PowerModel::lock_holders(int fd, std::vector<int>* pids) {
  pids->clear();
  KITPRUNE_ENTER();
  return ForwardingFileLocks::lock_holders(fd, pids);
}

#undef KITPRUNE_ENTER

}  // namespace kitprune
