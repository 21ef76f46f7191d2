#include "records/staging.h"

#include <cerrno>
#include <vector>

#include "records/platform.h"
#include "records/record_file.h"
#include "run/console.h"

namespace kitprune {
namespace {

struct StagedFile {
  std::string target;
  std::string staging;
  std::string old_copy = std::string();  // the old file's name while it cannot be exchanged
  enum class State { staged, exchanged, moved_aside, created } state = State::staged;
};

struct Staging {
  bool active = false;
  std::vector<StagedFile> files;
};

Staging& staging() {
  static Staging s;
  return s;
}

std::string staging_name_for(const std::string& target, int attempt) {
  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return directory + "." + base + ".kitprune-" + std::to_string(attempt);
}

bool is_regular(const std::string& path) {
  FileInfo info;
  return platform().stat_path(path, false, &info) == 0 && info.regular();
}

bool exists(const std::string& path) {
  FileInfo info;
  return platform().stat_path(path, false, &info) == 0 && info.exists();
}

// Puts back what was there before files[0..count) were moved.
void roll_back(std::vector<StagedFile>& files, std::size_t count) {
  Platform& p = platform();
  for (std::size_t i = count; i-- > 0;) {
    StagedFile& f = files[i];
    if (f.state == StagedFile::State::exchanged) {
      if (p.exchange(f.staging, f.target) == 0) f.state = StagedFile::State::staged;
    } else if (f.state == StagedFile::State::moved_aside) {
      if (p.rename(f.old_copy, f.target) == 0) f.state = StagedFile::State::staged;
    } else if (f.state == StagedFile::State::created) {
      if (p.rename(f.target, f.staging) == 0) f.state = StagedFile::State::staged;
    }
  }
}

// Renames the old file away from its target name, then the staging file onto it.
int move_aside(StagedFile& f) {
  Platform& p = platform();
  int attempt = 0;
  do {
    f.old_copy = f.staging + "-old" + (attempt == 0 ? "" : std::to_string(attempt));
  } while (exists(f.old_copy) && ++attempt < 100);
  int error = p.rename(f.target, f.old_copy);
  if (error != 0) return error;
  error = p.rename(f.staging, f.target);
  if (error != 0) {
    p.rename(f.old_copy, f.target);
    return error;
  }
  f.state = StagedFile::State::moved_aside;
  return 0;
}

void release_all(std::vector<int>& handles) {
  for (int handle : handles) platform().release_exclusive(handle);
  handles.clear();
}

}  // namespace

bool staging_active() { return staging().active; }

const std::string* staged_path_of(const std::string& target) {
  for (const StagedFile& f : staging().files) {
    if (f.target == target) return &f.staging;
  }
  return nullptr;
}

int create_staging_file(const std::string& target, std::string* path, int* fd) {
  int error = EEXIST;
  for (int attempt = 1; attempt <= 100 && error == EEXIST; ++attempt) {
    *path = staging_name_for(target, attempt);
    error = platform().create_new(*path, 0666, fd);
  }
  return error;
}

void add_staged_file(const std::string& target, const std::string& path) {
  Staging& s = staging();
  for (StagedFile& f : s.files) {
    if (f.target == target) {
      platform().remove(f.staging);
      f.staging = path;
      return;
    }
  }
  s.files.push_back(StagedFile{target, path});
}

void drop_staged_file(const std::string& target) {
  auto& files = staging().files;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->target == target) {
      files.erase(it);
      return;
    }
  }
}

bool install_staged_file(const std::string& target, const std::string& path) {
  Platform& p = platform();
  int handle = -1;
  bool held = true;
  if (is_regular(target)) {
    p.claim_exclusive(target, &handle, &held);
    if (!held) return false;
  }
  const int error = p.rename(path, target);
  p.release_exclusive(handle);
  return error == 0;
}

void begin_staging() {
  discard_staging();
  staging().active = true;
}

void discard_staging() {
  Staging& s = staging();
  for (const StagedFile& f : s.files) platform().remove(f.staging);
  s.files.clear();
  s.active = false;
}

void commit_staging() {
  Staging& s = staging();
  Platform& p = platform();
  std::vector<int> handles;
  // Nothing may hold an old file while it is replaced; the holds last until all are moved.
  for (const StagedFile& f : s.files) {
    if (!is_regular(f.target)) continue;
    int handle = -1;
    bool held = false;
    p.claim_exclusive(f.target, &handle, &held);
    if (!held) {
      release_all(handles);
      discard_staging();
      error_stop("IO", 9, "file in use, not replaced: " + f.target);
    }
    handles.push_back(handle);
  }
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    StagedFile& f = s.files[i];
    int error = 0;
    if (exists(f.target)) {
      // Exchanged, the old file keeps a name until every file is in place, so that a
      // failure further on can put it back.
      error = p.exchange(f.staging, f.target);
      if (error == 0) {
        f.state = StagedFile::State::exchanged;
      } else if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // No exchange here: the old file moves to a name of its own first, so that a
        // failure further on can still put it back.
        error = move_aside(f);
      }
    } else {
      error = p.rename(f.staging, f.target);
      if (error == 0) f.state = StagedFile::State::created;
    }
    if (error != 0) {
      roll_back(s.files, i);
      release_all(handles);
      discard_staging();
      error_stop("IO", 9, error_text(error) + ": replacing " + f.target);
    }
  }
  int error = 0;
  std::string failed;
  for (const StagedFile& f : s.files) {
    if (const int e = p.sync_directory_of(f.target); e != 0 && error == 0) {
      error = e, failed = f.target;
    }
  }
  for (const StagedFile& f : s.files) {
    const std::string* old_file = f.state == StagedFile::State::exchanged     ? &f.staging
                                  : f.state == StagedFile::State::moved_aside ? &f.old_copy
                                                                              : nullptr;
    if (old_file == nullptr) continue;
    if (const int e = p.remove(*old_file); e != 0 && error == 0) error = e, failed = *old_file;
  }
  release_all(handles);
  s.files.clear();
  s.active = false;
  if (error != 0) error_stop("IO", 9, error_text(error) + ": after replacing " + failed);
}

}  // namespace kitprune
