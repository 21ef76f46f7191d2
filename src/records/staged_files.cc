#include "records/staged_files.h"

#include <cerrno>
#include <utility>

#include "records/set_names.h"

namespace kitprune {
namespace {

constexpr unsigned kUnchanged = static_cast<unsigned>(-1);

std::map<std::string, PinnedFile>& pinned() { return record_state().pinned; }

}  // namespace

// For "data/qv3.b01" and attempt 2 this gives "data/.qv3.b01.kitprune-2". Staying in the target's
// directory lets a plain rename put the file in place.
std::string staging_path_for(const std::string& target, int attempt) {
  return directory_part(target) + "." + last_part(target) + ".kitprune-" + std::to_string(attempt);
}

// ---- A new file in place at once.

int create_staging_file(const std::string& target, std::string* path, int* fd) {
  // Starting at EEXIST lets the loop begin; any other error ends it at once, and 100 taken names
  // return EEXIST.
  int error = EEXIST;
  // Private while it is written: its final mode comes just before the commit.
  for (int attempt = 1; attempt <= 100 && error == EEXIST; ++attempt) {
    *path = staging_path_for(target, attempt);
    error = file_system().create_new(*path, 0600, fd);
  }
  return error;
}

int give_final_mode(int fd, const FileInfo& old_file, unsigned creation_mask, FileInfo* now) {
  FileInfo ignored;
  FileInfo& seen = now != nullptr ? *now : ignored;
  seen = FileInfo();
  // A mask of 022 gives 0644 here.
  if (!old_file.regular()) return file_system().set_mode(fd, 0666u & ~creation_mask);
  FileInfo looked;
  if (const int error = file_system().stat_open(fd, &looked); error != 0) return error;
  if (looked.owner != old_file.owner || looked.group != old_file.group) {
    // Where the process may not give the file away, it keeps at least the group if it can.
    if (file_system().set_owner(fd, old_file.owner, old_file.group) != 0 &&
        looked.group != old_file.group) {
      file_system().set_owner(fd, kUnchanged, old_file.group);
    }
    // The mode follows the change of owner, since that change can clear the set-user-ID and
    // set-group-ID bits.
    return file_system().set_mode(fd, old_file.mode & 07777u);
  }
  const int error = file_system().set_mode(fd, old_file.mode & 07777u);
  if (error == 0) {
    seen = looked;
    // The file was looked at before its mode changed, so the new mode is filled in by hand.
    seen.mode = old_file.mode & 07777u;
  }
  return error;
}

bool install_staged_file(const std::string& target, const std::string& path, int fd) {
  int handle = -1;
  bool held = true;
  FileInfo old_file;
  if (directories().stat_path(target, false, &old_file) != 0) return false;
  if (old_file.regular()) {
    file_locks().claim_exclusive(target, &handle, &held, false);
    if (!held) return false;
  }
  int error = give_final_mode(fd, old_file, file_system().creation_mask());
  if (error == 0) error = directories().rename(path, target);
  file_locks().release_exclusive(handle);
  return error == 0;
}

// ---- Files opened ahead.

void keep_pinned_file(const std::string& name, const PinnedFile& file) { pinned()[name] = file; }

const PinnedFile* pinned_file(const std::string& name) {
  const auto it = pinned().find(name);
  return it == pinned().end() ? nullptr : &it->second;
}

bool take_pinned_file(const std::string& path, PinnedFile* file) {
  const auto it = pinned().find(path);
  if (it == pinned().end()) return false;
  *file = it->second;
  // Once erased, the descriptor is out of reach of release_pinned_files, which would otherwise
  // close it under its new owner.
  pinned().erase(it);
  return true;
}

void release_pinned_files() {
  for (auto& [path, file] : pinned()) {
    if (file.fd >= 0) file_system().close(file.fd);
  }
  pinned().clear();
}

}  // namespace kitprune
