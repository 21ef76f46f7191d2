/*
 * Creates new files under hidden names beside their targets, tracks them until something moves or
 * discards them, and keeps a map of files opened before use. Both collections live in
 * record_state(), so the functions share them between calls. A held file passes through
 * create_staging_file, add_staged_file and keep_staged_descriptor, then leaves by take_new_files
 * or discard_new_files. One that is not held goes from create_staging_file to install_staged_file.
 * The functions do not check the held flag themselves: the caller picks the path.
 */
#include "records/staged_files.h"

#include <cerrno>
#include <utility>

#include "records/set_names.h"

namespace kitprune {
namespace {

constexpr unsigned kUnchanged = static_cast<unsigned>(-1);

NewFiles& new_files() { return record_state().new_files; }
std::map<std::string, PinnedFile>& pinned() { return record_state().pinned; }

}  // namespace

// For "data/qv3.b01" and attempt 2 this gives "data/.qv3.b01.kitprune-2". Staying in the target's
// directory lets a plain rename put the file in place.
std::string staging_path_for(const std::string& target, int attempt) {
  return directory_part(target) + "." + last_part(target) + ".kitprune-" + std::to_string(attempt);
}

// ---- The held new files.

void hold_new_files() {
  // Must come before the flag is set, because discarding clears it.
  discard_new_files();
  new_files().held = true;
  new_files().in_place = false;
}

bool new_files_held() { return new_files().held; }

void stop_holding_new_files() { new_files().held = false; }

void note_new_files_in_place(bool in_place) { new_files().in_place = in_place; }

bool new_files_in_place() { return new_files().in_place; }

// The pointer leads into the vector of held files, so adding or dropping one can invalidate it.
const std::string* staged_path_of(const std::string& target) {
  for (const NewFile& f : new_files().files) {
    if (f.target == target) return &f.staging;
  }
  return nullptr;
}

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

void add_staged_file(const std::string& target, const std::string& path) {
  for (NewFile& f : new_files().files) {
    if (f.target == target) {
      f.fd.reset();
      directories().remove(f.staging);
      f.staging = path;
      return;
    }
  }
  NewFile f;
  f.target = target;
  f.staging = path;
  new_files().files.push_back(std::move(f));
}

// An entry keeps one descriptor: a second one for the same path is turned down and stays with the
// caller.
bool keep_staged_descriptor(const std::string& path, int fd) {
  for (NewFile& f : new_files().files) {
    if (f.staging == path && !f.fd.open()) {
      f.fd.reset(fd);
      return true;
    }
  }
  return false;
}

void drop_staged_file(const std::string& target) {
  auto& files = new_files().files;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->target == target) {
      it->fd.reset();
      files.erase(it);
      return;
    }
  }
}

std::vector<NewFile> take_new_files() {
  std::vector<NewFile> taken;
  // The swap leaves the list empty, so a later discard cannot remove files the taker now has.
  taken.swap(new_files().files);
  return taken;
}

std::vector<std::string> discard_new_files() {
  NewFiles& s = new_files();
  std::vector<std::string> stayed;
  for (NewFile& f : s.files) {
    f.fd.reset();
    if (const int e = directories().remove(f.staging); e != 0 && e != ENOENT) {
      stayed.push_back(f.staging);
    }
  }
  s.files.clear();
  s.held = false;
  return stayed;
}

// ---- A new file in place at once.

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

// On false the staging file keeps its name; fd stays open in either case.
bool install_staged_file(const std::string& target, const std::string& path, int fd) {
  int handle = -1;
  bool held = true;
  FileInfo old_file;
  if (directories().stat_path(target, false, &old_file) != 0) return false;
  if (old_file.regular()) {
    file_locks().claim_exclusive(target, &handle, &held);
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
