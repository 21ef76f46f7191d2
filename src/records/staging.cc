#include "records/staging.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "records/platform.h"
#include "records/record_file.h"
#include "records/set_commit.h"
#include "run/console.h"

namespace kitprune {
namespace {

constexpr unsigned kUnchanged = static_cast<unsigned>(-1);

struct StagedFile {
  std::string target;
  std::string staging;
  int fd = -1;        // kept open from the close of its channel until the commit flushes it
  FileInfo old_file;  // what stood at the target when the commit began
  std::string aside;  // where the old file goes where the names cannot be exchanged
  FileInfo new_file;
  bool removal = false;  // no new file: the target goes with the commit
  // moved_aside: the new file at the target, the old one aside; aside_only: the old file
  // aside and could not be put back, the new one still staged; removed: a removal's old
  // file aside.
  enum class State {
    staged,
    exchanged,
    moved_aside,
    aside_only,
    created,
    removed
  } state = State::staged;
};

struct Staging {
  bool active = false;
  bool committed = false;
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

void close_kept(StagedFile& f) {
  if (f.fd >= 0) platform().close(f.fd);
  f.fd = -1;
}

// Undoes the moves of files[0..count), last first; false when one could not be undone.
bool roll_back(std::vector<StagedFile>& files, std::size_t count) {
  Platform& p = platform();
  bool whole = true;
  for (std::size_t i = count; i-- > 0;) {
    StagedFile& f = files[i];
    int error = 0;
    if (f.state == StagedFile::State::exchanged) {
      error = p.exchange(f.staging, f.target);
    } else if (f.state == StagedFile::State::moved_aside) {
      error = p.rename(f.target, f.staging);
      if (error == 0) f.state = StagedFile::State::aside_only;
      if (error == 0) error = p.rename(f.aside, f.target);
    } else if (f.state == StagedFile::State::aside_only || f.state == StagedFile::State::removed) {
      error = p.rename(f.aside, f.target);
    } else if (f.state == StagedFile::State::created) {
      error = p.rename(f.target, f.staging);
    }
    if (error == 0) {
      f.state = StagedFile::State::staged;
    } else {
      whole = false;
    }
  }
  return whole;
}

// Renames the old file away from its target name, then the staging file onto it.
int move_aside(StagedFile& f) {
  Platform& p = platform();
  int error = p.rename(f.target, f.aside);
  if (error != 0) return error;
  error = p.rename(f.staging, f.target);
  if (error != 0) {
    // The name must not stay empty: the old file goes back at once.
    if (p.rename(f.aside, f.target) != 0) f.state = StagedFile::State::aside_only;
    return error;
  }
  f.state = StagedFile::State::moved_aside;
  return 0;
}

// Moves one staged file into place.
int move_into_place(StagedFile& f) {
  Platform& p = platform();
  if (f.removal) {
    // Set aside, not removed yet: a failure further on can still put it back.
    const int error = p.rename(f.target, f.aside);
    if (error == 0) f.state = StagedFile::State::removed;
    return error;
  }
  if (!f.old_file.exists()) {
    const int error = p.rename(f.staging, f.target);
    if (error == 0) f.state = StagedFile::State::created;
    return error;
  }
  // Exchanged, the old file keeps a name until every file is in place, so that a failure
  // further on can still put it back.
  const int error = p.exchange(f.staging, f.target);
  if (error == 0) {
    f.state = StagedFile::State::exchanged;
    return 0;
  }
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) return move_aside(f);
  return error;
}

void release_all(std::vector<int>& handles) {
  for (int handle : handles) platform().release_exclusive(handle);
  handles.clear();
}

// A commit that stops before anything moved: the staging files go, every target is as it
// was.
// `file` and `why` make the reason line on standard error.
[[noreturn]] void stop_commit(std::vector<int>& handles, const std::string& description,
                              const std::string& file, const std::string& why) {
  report_reason(file + ": " + why);
  release_all(handles);
  discard_staging();
  error_stop("IO", 9, description);
}

// The mode and owner the new file takes: those of the file it replaces, or for a new name
// what a plain create would give.
int give_final_mode(const StagedFile& f, unsigned creation_mask) {
  Platform& p = platform();
  if (!f.old_file.regular()) return p.set_mode(f.fd, 0666u & ~creation_mask);
  FileInfo now;
  if (const int error = p.stat_open(f.fd, &now); error != 0) return error;
  if (now.owner != f.old_file.owner || now.group != f.old_file.group) {
    // Where the process may not give the file away, it keeps at least the group if it can.
    if (p.set_owner(f.fd, f.old_file.owner, f.old_file.group) != 0 &&
        now.group != f.old_file.group) {
      p.set_owner(f.fd, kUnchanged, f.old_file.group);
    }
  }
  return p.set_mode(f.fd, f.old_file.mode & 07777u);
}

CommitEntry entry_of(const StagedFile& f) {
  CommitEntry e;
  e.target = f.target;
  e.staging = f.removal ? std::string() : f.staging;
  e.aside = f.aside;
  e.new_file = f.new_file;
  e.old_exists = f.old_file.exists();
  e.old_file = f.old_file;
  return e;
}

void warn(const std::string& text) { report_reason(text); }

}  // namespace

bool staging_active() { return staging().active; }

bool output_committed() { return staging().committed; }

void forget_output_commit() { staging().committed = false; }

const std::string* staged_path_of(const std::string& target) {
  for (const StagedFile& f : staging().files) {
    if (f.target == target) return &f.staging;
  }
  return nullptr;
}

int create_staging_file(const std::string& target, std::string* path, int* fd) {
  int error = EEXIST;
  // Private while it is written: its final mode comes just before the commit.
  for (int attempt = 1; attempt <= 100 && error == EEXIST; ++attempt) {
    *path = staging_name_for(target, attempt);
    error = platform().create_new(*path, 0600, fd);
  }
  return error;
}

void add_staged_file(const std::string& target, const std::string& path) {
  Staging& s = staging();
  for (StagedFile& f : s.files) {
    if (f.target == target) {
      close_kept(f);
      platform().remove(f.staging);
      f.staging = path;
      return;
    }
  }
  StagedFile f;
  f.target = target;
  f.staging = path;
  s.files.push_back(f);
}

void stage_removal(const std::string& target) {
  for (const StagedFile& f : staging().files) {
    if (f.target == target) return;
  }
  StagedFile f;
  f.target = target;
  f.removal = true;
  staging().files.push_back(f);
}

bool keep_staged_descriptor(const std::string& path, int fd) {
  for (StagedFile& f : staging().files) {
    if (f.staging == path && f.fd < 0) {
      f.fd = fd;
      return true;
    }
  }
  return false;
}

void drop_staged_file(const std::string& target) {
  auto& files = staging().files;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->target == target) {
      close_kept(*it);
      files.erase(it);
      return;
    }
  }
}

bool install_staged_file(const std::string& target, const std::string& path, int fd) {
  Platform& p = platform();
  int handle = -1;
  bool held = true;
  StagedFile f;
  f.fd = fd;
  if (p.stat_path(target, false, &f.old_file) != 0) return false;
  if (f.old_file.regular()) {
    p.claim_exclusive(target, &handle, &held);
    if (!held) return false;
  }
  int error = give_final_mode(f, p.creation_mask());
  if (error == 0) error = p.rename(path, target);
  p.release_exclusive(handle);
  return error == 0;
}

void begin_staging() {
  discard_staging();
  staging().active = true;
  staging().committed = false;
}

void discard_staging() {
  Staging& s = staging();
  for (StagedFile& f : s.files) {
    close_kept(f);
    if (f.removal) continue;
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

void commit_staging(const std::string& set_path) {
  Staging& s = staging();
  Platform& p = platform();
  std::vector<int> handles;
  std::sort(s.files.begin(), s.files.end(),
            [](const StagedFile& a, const StagedFile& b) { return a.target < b.target; });
  // Everything that can fail is done before the record is written: up to then a failure
  // leaves every target as it was. Nothing may hold an old file while it is replaced; the
  // holds last until all are moved.
  for (StagedFile& f : s.files) {
    if (const int e = p.stat_path(f.target, false, &f.old_file); e != 0) {
      stop_commit(handles, error_text(e) + ": replacing " + f.target, f.target, error_text(e));
    }
    if (!f.old_file.regular()) continue;
    int handle = -1;
    bool held = false;
    std::string why;
    p.claim_exclusive(f.target, &handle, &held, &why);
    if (!held) {
      stop_commit(handles, "file in use, not replaced: " + f.target, f.target,
                  why.empty() ? "in use by another process" : why);
    }
    handles.push_back(handle);
  }
  // A removal of a file that is not there has nothing to do.
  std::erase_if(s.files, [](const StagedFile& f) { return f.removal && !f.old_file.exists(); });
  const unsigned creation_mask = p.creation_mask();
  std::vector<CommitEntry> entries;
  for (StagedFile& f : s.files) {
    if (f.removal) {
      // The old file's hidden name while it waits to be removed: one that nothing has.
      for (int attempt = 1; attempt <= 100 && f.aside.empty(); ++attempt) {
        const std::string aside = staging_name_for(f.target, attempt) + "-old";
        FileInfo at;
        if (p.stat_path(aside, false, &at) == 0 && !at.exists()) f.aside = aside;
      }
      if (f.aside.empty()) {
        stop_commit(handles, "no free name to set " + f.target + " aside", f.target,
                    "no free hidden name beside it");
      }
      entries.push_back(entry_of(f));
      continue;
    }
    if (f.fd < 0) {
      stop_commit(handles, "no staged file to replace " + f.target, f.target, "not staged");
    }
    int error = give_final_mode(f, creation_mask);
    if (error == 0) error = p.sync(f.fd);
    if (error == 0) error = p.stat_open(f.fd, &f.new_file);
    const int close_error = p.close(f.fd);
    f.fd = -1;
    if (error == 0) error = close_error;
    if (error != 0) {
      stop_commit(handles, error_text(error) + ": writing " + f.target, f.target,
                  error_text(error));
    }
    f.aside = f.staging + "-old";
    entries.push_back(entry_of(f));
  }
  if (s.files.empty()) {
    s.active = false;
    return;
  }
  int directory = -1;
  if (const int e = p.open_directory_of(s.files.front().target, &directory); e != 0) {
    stop_commit(handles, error_text(e) + ": opening the directory of " + s.files.front().target,
                s.files.front().target, "its directory: " + error_text(e));
  }
  // Output that cannot be shown stops the run here, while the old set still stands.
  flush_console();
  act_on_interrupt();
  hold_interrupts();
  const std::string record = commit_record_path(set_path);
  if (const int e = write_commit_record(record, entries, directory); e != 0) {
    p.close(directory);
    stop_commit(handles, error_text(e) + ": writing " + record, record, error_text(e));
  }
  // Committed: from here on the new set is what the next look at it finds.
  s.committed = true;
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    StagedFile& f = s.files[i];
    const int error = move_into_place(f);
    if (error == 0) continue;
    const std::string description = error_text(error) + ": replacing " + f.target;
    if (roll_back(s.files, i + 1) && p.remove(record) == 0) {
      // Undone: the old set stands. Should the record's removal not reach the disk, the
      // record brings the new set back after a crash, which is no mix either.
      s.committed = false;
      if (const int e = p.sync(directory); e != 0) {
        warn(error_text(e) + ": flushing the directory of " + record);
      }
      p.close(directory);
      stop_commit(handles, description, f.target, error_text(error));
    }
    // Neither way through: the record stays, and the next run completes the replacement.
    report_reason(f.target + ": " + error_text(error) +
                  "; the replacement of the set is completed by the next run");
    p.close(directory);
    release_all(handles);
    s.files.clear();
    s.active = false;
    s.committed = false;
    error_stop("IO", 9,
               description + "; the set is completed by the next run or by kitset recover");
  }
  if (const int e = p.sync(directory); e != 0) {
    warn(error_text(e) + ": flushing the directory of " + s.files.front().target +
         " after the replacement");
  }
  for (const StagedFile& f : s.files) {
    const std::string* old_contents =
        f.state == StagedFile::State::exchanged ? &f.staging
        : f.state == StagedFile::State::moved_aside || f.state == StagedFile::State::removed
            ? &f.aside
            : nullptr;
    if (old_contents == nullptr) continue;
    if (const int e = p.remove(*old_contents); e != 0 && e != ENOENT) {
      warn(error_text(e) + ": removing the old contents of " + f.target + " (" + *old_contents +
           "); the next run removes them");
    }
  }
  if (const int e = p.remove(record); e != 0 && e != ENOENT) {
    warn(error_text(e) + ": removing " + record + "; the next run removes it");
  }
  p.close(directory);
  release_all(handles);
  s.files.clear();
  s.active = false;
}

}  // namespace kitprune
