// The set locks (the protocol and the argument for it are in transaction.h).
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/platform.h"
#include "transaction/invariants.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

// Whether the lock file is still the file at its name: a holder that ended removed it, and
// a lock on a file that has no name any more keeps nobody out.
bool still_named(const std::string& path, const FileInfo& file) {
  FileInfo now;
  return directories().stat_path(path, false, &now) == 0 && now.same_file_as(file);
}

// Removes the lock file open on fd where this process can hold it alone and it is still the
// file at its name.
void remove_if_held_alone(const std::string& path, int fd) {
  FileInfo file;
  if (file_locks().lock_exclusive(fd) == 0 && file_system().stat_open(fd, &file) == 0 &&
      still_named(path, file)) {
    directories().remove(path);
  }
}

// "data/" for "data/.qv3.kitprune-lock": the directory that holds a file, as a path.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a lock file cannot keep other runs out, or nothing. In a directory with the sticky
// bit, the owner of a file may remove it while a run holds it, and the next run would make
// a new one: a lock file of another user (not root) protects nobody. Root takes it over
// (take_over); any other run is refused.
std::string why_lock_file_protects_nobody(const std::string& path, const FileInfo& file) {
  const unsigned self = process_control().user_id();
  if (file.owner == self || file.owner == 0) return "";
  FileInfo directory;
  if (directories().stat_path(directory_of(path), true, &directory) != 0) return "";
  if ((directory.mode & 01000u) == 0) return "";
  return "the lock file belongs to user " + std::to_string(file.owner) +
         ", who may remove it while a run holds it, in a directory with the sticky bit; no run "
         "is made unprotected (remove the file, or have its owner remove it)";
}

// "qv3: another run holds the set (process 1234)"; where a holder may be hidden, that is
// said, so that no process is named that does not hold the lock, and none is missed silently.
std::string held_by_another_run(const std::string& set_path, int fd) {
  std::vector<int> pids;
  const int hidden = file_locks().lock_holders(fd, &pids);
  std::string text = set_path + ": another run holds the set";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    text += (i == 0 ? (pids.size() == 1 ? " (process " : " (processes ") : ", ");
    text += std::to_string(pids[i]);
  }
  if (!pids.empty()) text += ")";
  if (hidden != 0) {
    text += pids.empty() ? "; its process cannot be named" : "; others may hold it too";
    text += hidden == EACCES || hidden == EPERM
                ? std::string(": the processes of other users cannot be seen")
                : ": the process list cannot be read (" + error_text(hidden) + ")";
  } else if (pids.empty()) {
    // Its holder ended between the refusal and the look, or holds it by no descriptor.
    text += "; its process cannot be named: none was found holding it (it may have ended)";
  }
  return text;
}

// The private name beside a lock file through which a takeover swaps in the run's own:
// ".qv3.kitprune-lock-take-1". No set's hidden names look like it, so no run's clearing of
// leftovers removes it while a takeover stands in the middle of its exchange.
std::string takeover_name(const std::string& path, int attempt) {
  return path + "-take-" + std::to_string(attempt);
}

// A new lock file of this run's own at a private name, held exclusively: O_EXCL, so that a
// name she planted there is never taken for it.
int make_own_lock(const std::string& path, OwnedFd* fd, std::string* made) {
  int error = EEXIST;
  for (int attempt = 1; attempt <= 9 && error == EEXIST; ++attempt) {
    int opened = -1;
    *made = takeover_name(path, attempt);
    error = file_system().create_new(*made, 0644, &opened);
    if (error == 0) fd->reset(opened);
  }
  if (error == 0) error = file_locks().lock_exclusive(fd->get());
  if (error != 0 && fd->open()) {
    directories().remove(*made);
    fd->reset();
  }
  return error;
}

// Swaps the run's own held lock file (at `made`) with whatever is at the lock name, and keeps
// the swap only where that was `file`, the lock file of another user this run holds: the name
// then leads to the run's own file, held, and hers is at the private name, where it is
// removed. Anything else found there (her file went, and another run's came) is swapped back
// at once: the name led to a held lock file of this run's in between, so no run came in.
int swap_in_own_lock(const std::string& path, const std::string& made, const FileInfo& file,
                     const FileInfo& own) {
  if (const int error = directories().exchange(made, path); error != 0) {
    directories().remove(made);  // still the run's own: nothing was swapped
    return error;
  }
  FileInfo out;
  if (directories().stat_path(made, false, &out) == 0 && out.same_file_as(file)) {
    directories().remove(made);
    return 0;
  }
  if (const int back = directories().exchange(made, path); back != 0) {
    // What came out goes back over the run's own file by a plain rename; where even that
    // fails, the private name holds what is not known to be the run's, and stays.
    return directories().rename(made, path) == 0 ? EAGAIN : back;
  }
  FileInfo ours;
  if (directories().stat_path(made, false, &ours) == 0 && ours.same_file_as(own)) {
    directories().remove(made);
  }
  return EAGAIN;  // the name changed under the takeover: start again
}

// Takes over a lock file that why_lock_file_protects_nobody refused, open on fd, where no run
// holds it. The file is never made this run's own: a file of hers may have other names, and
// an owner changed would hand her a file of root's. With its exclusive flock held (no run
// holds it, and none can take it meanwhile), the run makes its own lock file at a private
// name, holds it, and exchanges the two names; her file then goes by the private name. Only
// root may: in a directory with the sticky bit only root may move another user's name.
// A failure where it is held or cannot be taken over; *note says what was done.
Status take_over(const std::string& set_path, const std::string& path, int fd, const FileInfo& file,
                 const std::string& why, std::string* note) {
  if (process_control().user_id() != 0) return Status::in_words(why, path);
  int error = file_locks().lock_exclusive(fd);
  if (error == EWOULDBLOCK) return Status::in_words(held_by_another_run(set_path, fd));
  if (error == 0 && !still_named(path, file)) return Status();  // gone: start again
  OwnedFd own;
  std::string made;
  FileInfo own_file;
  if (error == 0) error = make_own_lock(path, &own, &made);
  if (error == 0) error = file_system().stat_open(own.get(), &own_file);
  if (error == 0) error = swap_in_own_lock(path, made, file, own_file);
  if (error == 0) {
    *note = path + ": the lock file of user " + std::to_string(file.owner) +
            " was held by no run; it was removed, and this run made its own";
  }
  if (error == EAGAIN) error = 0;
  if (error != 0) {
    return Status::in_words(
        "cannot take over the lock file of user " + std::to_string(file.owner) +
            ", which no run holds: " +
            (error == EINVAL || error == ENOSYS || error == ENOTSUP
                 ? std::string("the file system cannot exchange two names (remove "
                               "the file, or have its owner remove it)")
                 : error_text(error)),
        path);
  }
  return Status();
}

}  // namespace

namespace {

// A lock file that would not open: where no file can be made, nothing of the set can be
// written either. A lock file that vanished under every try in a directory that is there is
// no such place: other runs come and go, and this one is refused, never run without a lock.
SetLockTaken in_use(std::string why, std::string file = "") {
  return {SetLockResult::in_use, Status::in_words(std::move(why), std::move(file))};
}

SetLockTaken after_failed_open(const std::string& path, int error) {
  FileInfo info, directory;
  const bool exists = directories().stat_path(path, false, &info) == 0 && info.exists();
  const bool no_directory =
      error != ENOENT ||
      (directories().stat_path(directory_of(path), true, &directory) == 0 && !directory.exists());
  if (!exists && no_directory &&
      (error == EACCES || error == EPERM || error == EROFS || error == ENOENT ||
       error == ENOTDIR)) {
    return {SetLockResult::not_taken, Status()};
  }
  return in_use(
      "cannot take the lock of the set: " +
          (error == ENOENT || error == EAGAIN ? std::string("it vanished each time it was opened")
                                              : error_text(error)),
      path);
}

}  // namespace

namespace {

// Opens the set's lock file, made where it is missing; taken `looking`, only one that stands.
int open_lock_file(const std::string& path, SetLockMode mode, int* fd, bool* created) {
  if (mode != SetLockMode::looking) return file_locks().open_lock(path, fd, created);
  *created = false;
  return file_system().open_no_follow(path, fd);
}

}  // namespace

SetLockTaken lock_file_set(const std::string& set_path, SetLockMode mode, SetLocks& locks) {
  const std::string path = lock_file_path(set_path);
  if (locks.holds(set_path)) return {SetLockResult::held, Status()};
  DirectoryHold directory(path);
  std::string note;
  for (int attempt = 0; attempt < 10; ++attempt) {
    int opened = -1;
    bool created = false;
    if (const int error = open_lock_file(path, mode, &opened, &created); error != 0) {
      if (mode == SetLockMode::looking && error == ENOENT) {
        return {SetLockResult::not_taken, Status()};
      }
      return after_failed_open(path, error);
    }
    OwnedFd fd(opened);
    FileInfo file;
    int error = file_system().stat_open(fd.get(), &file);
    if (error == 0 && !file.regular()) {
      fd.reset();
      return in_use("cannot take the lock of the set: not a regular file", path);
    }
    if (error == 0) {
      if (std::string why = why_lock_file_protects_nobody(path, file); !why.empty()) {
        if (mode == SetLockMode::looking && process_control().user_id() == 0) {
          return {SetLockResult::not_taken, Status()};  // a run of root's takes it over
        }
        Status taken = take_over(set_path, path, fd.get(), file, why, &note);
        fd.reset();
        if (!taken.ok()) return {SetLockResult::in_use, std::move(taken)};
        continue;
      }
      error = mode == SetLockMode::exclusive ? file_locks().lock_exclusive(fd.get())
                                             : file_locks().lock_shared(fd.get());
    }
    if (error != 0) {
      // Removed only by a holder: the run that holds it now may have opened it already, and a
      // third run would make a new one and run beside it. A file this call made and could not
      // lock for another reason goes if the lock can be had now.
      SetLockTaken refused =
          error == EWOULDBLOCK
              ? in_use(held_by_another_run(set_path, fd.get()))
              : in_use("cannot take the lock of the set: " + error_text(error), path);
      if (error != EWOULDBLOCK && created) remove_if_held_alone(path, fd.get());
      fd.reset();
      return refused;
    }
    if (still_named(path, file)) {
      locks.add(SetLock(HeldLock{path, std::move(directory), std::move(fd),
                                 mode == SetLockMode::exclusive, file, note,
                                 mode == SetLockMode::looking}));
      KITPRUNE_CHECK(check_held_locks(locks.held_locks()));
      return {SetLockResult::held, Status()};
    }
    // Its holder ended and took the name away meanwhile: a lock on it keeps nobody out.
    fd.reset();
  }
  return in_use("cannot take the lock of the set: it keeps changing", path);
}

// ---- The locks of one owner.

SetLock& SetLock::operator=(SetLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

std::vector<std::string> SetLock::let_go_of_the_file() {
  std::vector<std::string> warnings;
  if (lock_ == nullptr) return warnings;
  HeldLock& lock = *lock_;
  if (!lock.note.empty()) warnings.push_back(std::exchange(lock.note, std::string()));
  if (lock.leave_name) return warnings;  // its descriptor closes as the lock goes
  // Only a holder that is alone may take the name away; a shared holder asks first.
  int error = lock.exclusive ? 0 : file_locks().lock_exclusive(lock.fd.get());
  const bool alone = error == 0;
  if (error == EWOULDBLOCK) error = 0;  // another reader: it removes the file
  if (alone) {
    FileInfo now;
    error = directories().stat_path(lock.path, false, &now);
    if (error == 0 && now.same_file_as(lock.file)) {
      KITPRUNE_CHECK(check_lock_name_removal(lock, alone));
      error = directories().remove(lock.path);
      if (error == ENOENT) error = 0;  // gone already
    }
  }
  // An empty file that the next run on the set takes and removes: no harm, but said.
  if (error != 0) {
    warnings.push_back(lock.path + ": " + error_text(error) +
                       "; the lock file stays, and the next run on the set removes it");
  }
  lock.fd.reset();
  lock.leave_name = true;  // let go of: nothing more to do but close
  return warnings;
}

std::vector<std::string> SetLock::release() {
  std::vector<std::string> warnings = let_go_of_the_file();
  lock_.reset();
  return warnings;
}

std::vector<const HeldLock*> SetLocks::held_locks() const {
  std::vector<const HeldLock*> held;
  for (const SetLock& lock : locks_) held.push_back(lock.lock_.get());
  return held;
}

HeldLock* SetLocks::lock_of(const std::string& set_path) {
  if (locks_.empty()) return nullptr;
  const std::string path = lock_file_path(set_path);
  for (SetLock& lock : locks_) {
    if (lock.lock_->path == path) return lock.lock_.get();
  }
  FileInfo info;
  if (directories().stat_path(path, false, &info) != 0 || !info.exists()) return nullptr;
  for (SetLock& lock : locks_) {
    if (lock.lock_->file.same_file_as(info)) return lock.lock_.get();
  }
  return nullptr;
}

std::string SetLocks::take_note(const std::string& set_path) {
  HeldLock* lock = lock_of(set_path);
  if (lock == nullptr) return "";
  return std::exchange(lock->note, std::string());
}

bool SetLocks::holds(const std::string& set_path) { return lock_of(set_path) != nullptr; }

bool SetLocks::holds_exclusively(const std::string& set_path) {
  const HeldLock* lock = lock_of(set_path);
  return lock != nullptr && lock->exclusive;
}

bool SetLocks::make_exclusive(const std::string& set_path) {
  HeldLock* lock = lock_of(set_path);
  if (lock == nullptr) return false;
  if (lock->exclusive) return true;
  KITPRUNE_CHECK(check_held_locks(held_locks()));
  if (file_locks().lock_exclusive(lock->fd.get()) != 0) return false;
  lock->exclusive = true;
  return true;
}

void SetLocks::make_shared(const std::string& set_path) {
  HeldLock* lock = lock_of(set_path);
  if (lock == nullptr || !lock->exclusive) return;
  KITPRUNE_CHECK(check_held_locks(held_locks()));
  if (file_locks().lock_shared(lock->fd.get()) == 0) lock->exclusive = false;
}

std::vector<std::string> SetLocks::release() {
  std::vector<std::string> warnings;
  std::vector<SetLock> locks;
  locks.swap(locks_);
  for (SetLock& lock : locks) {
    for (std::string& warning : lock.let_go_of_the_file()) warnings.push_back(std::move(warning));
  }
  return warnings;  // the directories held for the sets go with `locks`, in order
}

}  // namespace kitprune
