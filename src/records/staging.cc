#include "records/staging.h"

#include <algorithm>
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
  bool target_exists = false;            // as found when the commit began
  std::string old_copy = std::string();  // the old file's name while it cannot be exchanged
  enum class State { staged, exchanged, moved_aside, created } state = State::staged;
};

struct Staging {
  bool active = false;
  std::vector<StagedFile> files;
  std::vector<std::string> removals_put_off;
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

// Puts back what was there before files[0..count) were moved. A file that cannot be put
// back keeps the state that tells where its old contents are.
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

// The name under which a file's old contents now stand, when the commit moved them.
const std::string* old_contents_of(const StagedFile& f) {
  switch (f.state) {
    case StagedFile::State::exchanged:
      return &f.staging;
    case StagedFile::State::moved_aside:
      return &f.old_copy;
    default:
      return nullptr;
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
    // Where the old file cannot go back, its entry tells the error line where it is.
    if (p.rename(f.old_copy, f.target) != 0) f.state = StagedFile::State::moved_aside;
    return error;
  }
  f.state = StagedFile::State::moved_aside;
  return 0;
}

void release_all_and_forget(std::vector<int>& handles) {
  for (int handle : handles) platform().release_exclusive(handle);
  handles.clear();
}

// After a commit that failed: the staging files go, except those that hold old contents
// a failed roll back could not put in place; these are named in the error line.
[[noreturn]] void stop_commit(std::vector<int>& handles, const std::string& description) {
  Staging& s = staging();
  release_all_and_forget(handles);
  std::string kept;
  for (std::size_t i = 0; i < s.files.size();) {
    const std::string* old_contents = old_contents_of(s.files[i]);
    if (old_contents == nullptr) {
      ++i;
      continue;
    }
    kept += (kept.empty() ? "; old contents of " : ", of ") + s.files[i].target + " kept in " +
            *old_contents;
    // Set aside, the old file left its staging name to the new one, which goes.
    if (s.files[i].state == StagedFile::State::moved_aside) platform().remove(s.files[i].staging);
    s.files.erase(s.files.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // A new file that could not be moved back off a target that had none goes by its name.
  for (const StagedFile& f : s.files) {
    if (f.state == StagedFile::State::created) platform().remove(f.target);
  }
  discard_staging();
  error_stop("IO", 9, description + kept);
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
  for (const StagedFile& f : s.files) {
    if (const int e = platform().remove(f.staging); e != 0 && e != ENOENT) remove_at_end(f.staging);
  }
  s.files.clear();
  s.active = false;
}

void remove_at_end(const std::string& path) { staging().removals_put_off.push_back(path); }

std::string retry_removals() {
  std::string failed;
  std::vector<std::string> names;
  names.swap(staging().removals_put_off);
  for (const std::string& name : names) {
    const int e = platform().remove(name);
    if (e != 0 && e != ENOENT && failed.empty()) failed = error_text(e) + ": deleting " + name;
  }
  return failed;
}

void commit_staging() {
  Staging& s = staging();
  Platform& p = platform();
  std::vector<int> handles;
  // Nothing may hold an old file while it is replaced; the holds last until all are moved.
  // What stands at each target is settled before anything moves: a target that cannot be
  // looked at stops the commit with every file as it was.
  for (StagedFile& f : s.files) {
    FileInfo info;
    if (const int e = p.stat_path(f.target, false, &info); e != 0) {
      stop_commit(handles, error_text(e) + ": replacing " + f.target);
    }
    f.target_exists = info.exists();
    if (!info.regular()) continue;
    int handle = -1;
    bool held = false;
    p.claim_exclusive(f.target, &handle, &held);
    if (!held) stop_commit(handles, "file in use, not replaced: " + f.target);
    handles.push_back(handle);
  }
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    StagedFile& f = s.files[i];
    int error = 0;
    if (f.target_exists) {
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
      stop_commit(handles, error_text(error) + ": replacing " + f.target);
    }
  }
  int error = 0;
  std::string failed;
  // Each directory once: its entries are on disk together.
  std::vector<std::string> synced;
  for (const StagedFile& f : s.files) {
    const std::size_t slash = f.target.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : f.target.substr(0, slash);
    if (std::find(synced.begin(), synced.end(), directory) != synced.end()) continue;
    synced.push_back(directory);
    if (const int e = p.sync_directory_of(f.target); e != 0 && error == 0) {
      error = e, failed = f.target;
    }
  }
  // Every new file is in place: the old contents go, now or at the end of the process.
  for (const StagedFile& f : s.files) {
    if (const std::string* old_file = old_contents_of(f); old_file != nullptr) {
      if (const int e = p.remove(*old_file); e != 0 && e != ENOENT) remove_at_end(*old_file);
    }
  }
  release_all_and_forget(handles);
  s.files.clear();
  s.active = false;
  if (error != 0) error_stop("IO", 9, error_text(error) + ": after replacing " + failed);
}

}  // namespace kitprune
