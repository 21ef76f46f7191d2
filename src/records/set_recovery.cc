// What a run that died left of a replacement, and the look at a set before it is used: its
// lock, the recovery, and the consistent opening of a set that cannot be locked.
#include <cerrno>

#include "records/commit_record.h"
#include "records/set_names.h"
#include "records/transaction.h"

namespace kitprune {
namespace {

// A record whose replacement was given up before anything moved: no target holds its new
// file, no file it removes is gone, and some new file is no longer there to move.
bool never_moved(const std::vector<StagedFile>& entries) {
  Platform& p = platform();
  bool all_staged = true;
  for (const StagedFile& e : entries) {
    FileInfo at_target, at_staging;
    if (p.stat_path(e.target, false, &at_target) != 0) return false;
    if (e.removal()) {
      if (!is_old_file(at_target, e)) return false;
      continue;
    }
    if (is_new_file(at_target, e)) return false;
    if (p.stat_path(e.staging, false, &at_staging) != 0) return false;
    all_staged = all_staged && is_new_file(at_staging, e);
  }
  return !all_staged;
}

// Moves every entry into place: "" when done, else the reason.
std::string complete_entries(std::vector<StagedFile>& entries) {
  for (StagedFile& e : entries) {
    std::string why;
    if (!observe_entry(e, &why)) return why;
    while (!moved_into_place(e)) {
      if (const int error = move_forward(e); error != 0) {
        return error_text(error) + (e.removal() ? ": removing " : ": replacing ") + e.target;
      }
    }
  }
  return "";
}

bool record_stands(const std::string& set_path, bool* unknown = nullptr) {
  FileInfo info;
  const int error = platform().stat_path(commit_record_path(set_path), false, &info);
  if (unknown != nullptr) *unknown = error != 0;
  return error != 0 || info.exists();
}

std::map<std::string, PinnedFile>& pinned() { return record_state().pinned; }

PinnedFile open_for_pinning(const std::string& path) {
  Platform& p = platform();
  PinnedFile file;
  if (path.empty()) return file;  // a member that is missing
  if ((file.error = p.stat_path(path, true, &file.info)) != 0) return file;
  if (!file.info.regular()) return file;
  int fd = -1;
  if ((file.error = p.open_existing(path, false, &fd)) != 0) return file;
  if ((file.error = p.stat_open(fd, &file.info)) != 0 || !file.info.regular()) {
    p.close(fd);
    return file;
  }
  file.fd = fd;
  return file;
}

// Whether the name leads now to what was found when the file was opened.
bool still_the_same(const std::string& path, const PinnedFile& file) {
  if (path.empty()) return true;
  FileInfo now;
  if (platform().stat_path(path, true, &now) != 0) return false;
  if (file.fd < 0) return now.type == file.info.type;
  return now.regular() && now.same_file_as(file.info);
}

}  // namespace

Recovery recover_file_set(const std::string& set_path, bool trust_owner) {
  Platform& p = platform();
  Recovery result;
  const std::string record = commit_record_path(set_path);
  RecordReading reading = judge_record(set_path, trust_owner);
  int error = 0;
  switch (reading.state) {
    case RecordReading::State::none:
      break;
    case RecordReading::State::unreadable:
      result.outcome = Recovery::Outcome::cannot;
      result.detail = reading.detail;
      return result;
    case RecordReading::State::untrusted:
      result.outcome = Recovery::Outcome::untrusted;
      result.detail = reading.detail;
      return result;
    case RecordReading::State::cut_short:
      // Cut short while it was written: nothing had moved, the old set stands.
      result.outcome = Recovery::Outcome::undone;
      break;
    case RecordReading::State::finished:
      if (never_moved(reading.entries)) {
        // Given up before the first move (its new files are gone): the old set stands.
        result.outcome = Recovery::Outcome::undone;
        break;
      }
      if (std::string why = complete_entries(reading.entries); !why.empty()) {
        result.outcome = Recovery::Outcome::cannot;
        result.detail = why;
        return result;
      }
      if ((error = p.sync_directory_of(record)) != 0) {
        result.outcome = Recovery::Outcome::cannot;
        result.detail = error_text(error) + ": flushing the directory of " + record;
        return result;
      }
      // The old contents go with the other leftovers below: none of them is needed now.
      result.outcome = Recovery::Outcome::completed;
      break;
  }
  // Under the set's lock no live run has files here: what is left is a dead run's.
  // Leftovers that stay are harmless and go with a later run: a warning, no refusal.
  const std::vector<std::string> leftovers = hidden_files_of(set_path, &error);
  if (error != 0) {
    result.warnings.push_back(error_text(error) + ": looking for leftovers of " + set_path);
  }
  for (const std::string& path : leftovers) {
    if (path == record) continue;
    if (const int e = p.remove(path); e == 0) {
      result.removed.push_back(path);
    } else if (e != ENOENT) {
      result.warnings.push_back(error_text(e) + ": removing " + path);
    }
  }
  if (reading.state != RecordReading::State::none) {
    if ((error = p.remove(record)) != 0 && error != ENOENT) {
      result.warnings.push_back(error_text(error) + ": removing " + record);
    }
  }
  return result;
}

Recovery finish_earlier_work(const std::string& set_path, bool locked, bool trust_owner) {
  Recovery result;
  if (!locked) {
    // A record that cannot even be looked at stands in a directory whose set cannot be read
    // either: the run fails there with the set's own message.
    bool unknown = false;
    if (!record_stands(set_path, &unknown) || unknown) return result;
    result.outcome = Recovery::Outcome::cannot;
    result.detail = "the directory cannot be written";
    return result;
  }
  // Under a shared lock no run is replacing the set; completing an earlier one's work needs
  // the set alone for a moment.
  const bool upgrade = !holds_set_lock_exclusively(set_path) && record_stands(set_path);
  if (upgrade && !make_set_lock_exclusive(set_path)) {
    result.outcome = Recovery::Outcome::in_use;
    result.detail = set_path + ": another run holds the set";
    return result;
  }
  result = recover_file_set(set_path, trust_owner);
  if (upgrade) make_set_lock_shared(set_path);
  return result;
}

SetTaking take_file_set(const std::string& set_path, SetLockMode mode, bool trust_owner) {
  SetTaking taking;
  taking.lock = lock_file_set(set_path, mode, &taking.reason);
  if (taking.lock == SetLockResult::in_use) return taking;
  taking.recovery = finish_earlier_work(set_path, taking.lock == SetLockResult::held, trust_owner);
  return taking;
}

std::vector<Unfinished> unfinished_work_of(const std::string& set_path) {
  std::vector<Unfinished> found;
  int error = 0;
  const std::string record = commit_record_path(set_path);
  for (const std::string& path : hidden_files_of(set_path, &error)) {
    if (path != record) {
      found.push_back(
          {Unfinished::Kind::leftover, path, "leftover file of an earlier run: " + path});
      continue;
    }
    const RecordReading reading = judge_record(set_path, false);
    switch (reading.state) {
      case RecordReading::State::none:
        break;
      case RecordReading::State::cut_short:
        found.push_back({Unfinished::Kind::cut_short, record,
                         "record of a replacement that never began: " + record});
        break;
      case RecordReading::State::finished:
        found.push_back({Unfinished::Kind::unfinished, record,
                         "unfinished replacement of the set, recorded in " + record});
        break;
      case RecordReading::State::unreadable:
      case RecordReading::State::untrusted:
        found.push_back({Unfinished::Kind::not_obeyed, record,
                         "record of a replacement that is not obeyed: " + reading.detail});
        break;
    }
  }
  if (error != 0) {
    found.push_back({Unfinished::Kind::trouble, set_path,
                     error_text(error) + ": looking for leftovers of " + set_path});
  }
  return found;
}

PinResult pin_file_set(const std::string& set_path, const std::vector<std::string>& paths,
                       const std::vector<std::string>& names) {
  Platform& p = platform();
  PinResult result = PinResult::changing;
  const std::vector<std::string>& keys = names.size() == paths.size() ? names : paths;
  // A replacement moves its files in microseconds; removing the old contents of a large
  // file may take longer: some tenths of a second in all.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) p.wait_milliseconds(10 << attempt);
    release_pinned_files();
    // All opened first; then no replacement may be under way, and none may have moved a
    // file since: a record is written before the first file moves and removed after the
    // last.
    for (std::size_t i = 0; i < paths.size(); ++i) pinned()[keys[i]] = open_for_pinning(paths[i]);
    if (record_stands(set_path)) {
      result = PinResult::record_left;
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < paths.size() && same; ++i) {
      same = still_the_same(paths[i], pinned()[keys[i]]);
    }
    if (same) return PinResult::pinned;
    result = PinResult::changing;
  }
  release_pinned_files();
  return result;
}

bool take_pinned_file(const std::string& path, PinnedFile* file) {
  const auto it = pinned().find(path);
  if (it == pinned().end()) return false;
  *file = it->second;
  pinned().erase(it);
  return true;
}

void release_pinned_files() {
  for (auto& [path, file] : pinned()) {
    if (file.fd >= 0) platform().close(file.fd);
  }
  pinned().clear();
}

}  // namespace kitprune
