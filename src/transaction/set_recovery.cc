// What a run that died left of a replacement, and the look at a set before it is used: its
// lock, the recovery, and the consistent opening of a set that cannot be locked.
#include <cerrno>

#include "platform/owned_fd.h"
#include "records/set_names.h"
#include "transaction/commit_record.h"
#include "transaction/generation.h"
#include "transaction/invariants.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

// Whether a record's replacement was given up before anything moved, so that the set is as
// it was: every target is positively its recorded old file (or absent, where none was
// recorded), and some new file is no longer there to move. Nothing short of that proves it:
// a set whose files are other inodes (a copy) was never shown to be old.
bool as_it_was(const std::vector<StagedFile>& entries) {
  bool all_staged = true;
  for (const StagedFile& e : entries) {
    const Standing target = standing_at(e.target, e);
    if (target != (e.old_file.exists() ? Standing::recorded_old : Standing::absent)) return false;
    all_staged = all_staged && (e.removal() || standing_at(e.staging, e) == Standing::recorded_new);
  }
  return !all_staged;
}

// Why the entries stand as no state of the recorded replacement has them, or nothing; each
// entry's state is taken from where its files stand.
std::string not_as_recorded(std::vector<StagedFile>& entries) {
  for (StagedFile& e : entries) {
    if (const Status observed = observe_entry(e); !observed.ok()) {
      return "the set's files are not the ones its record names: " + observed.message();
    }
  }
  return "";
}

// Moves every entry into place: "" when done, else the reason. Each was observed first, all of
// them before any moves: a record that does not fit every file moves none.
std::string complete_entries(std::vector<StagedFile>& entries) {
  if (std::string why = not_as_recorded(entries); !why.empty()) {
    return why + "; nothing was touched";
  }
  for (StagedFile& e : entries) {
    while (!moved_into_place(e)) {
      if (const int error = move_forward(e); error != 0) {
        return failed_on(error, e.removal() ? "removing" : "replacing", e.target);
      }
    }
  }
  return "";
}

bool record_stands(const std::string& set_path, bool* unknown = nullptr) {
  FileInfo info;
  const int error = directories().stat_path(commit_record_path(set_path), false, &info);
  if (unknown != nullptr) *unknown = error != 0;
  return error != 0 || info.exists();
}

PinnedFile open_for_pinning(const std::string& path) {
  PinnedFile file;
  if (path.empty()) return file;  // a member that is missing
  if ((file.error = directories().stat_path(path, true, &file.info)) != 0) return file;
  if (!file.info.regular()) return file;
  int opened = -1;
  if ((file.error = file_system().open_existing(path, false, &opened)) != 0) return file;
  OwnedFd fd(opened);
  if ((file.error = file_system().stat_open(fd.get(), &file.info)) != 0 || !file.info.regular()) {
    return file;
  }
  file.fd = fd.release();
  return file;
}

// Whether the name leads now to what was found when the file was opened.
bool still_the_same(const std::string& path, const PinnedFile& file) {
  if (path.empty()) return true;
  FileInfo now;
  if (directories().stat_path(path, true, &now) != 0) return false;
  if (file.fd < 0) return now.type == file.info.type;
  return now.regular() && now.same_file_as(file.info);
}

}  // namespace

namespace {

// A whole record that may be obeyed: the old set stands where nothing had moved, else the
// rest of the moves are made and flushed. False, with `result` saying why, where that fails.
bool finish_recorded(const std::string& set_path, std::vector<StagedFile>& entries,
                     const GenerationPlan& generation, const std::string& record,
                     Recovery& result) {
  if (as_it_was(entries)) {
    // Given up before the first move (its new files are gone): the old set stands.
    result.outcome = Recovery::Outcome::undone;
    return true;
  }
  if (std::string why = complete_entries(entries); !why.empty()) {
    result.outcome = Recovery::Outcome::cannot_complete;
    result.detail = why;
    return false;
  }
  KITPRUNE_CHECK(check_moved(entries, true));
  // The kept generation as the record has it, before the leftovers go; the moves flushed
  // first (as the commit does).
  if (const int error = directories().sync_directory_of(record); error != 0) {
    result.outcome = Recovery::Outcome::cannot_complete;
    result.detail = failed_on(error, "flushing the directory of", record);
    return false;
  }
  // A generation that cannot be settled is given up: a record never waits on it.
  if (std::string why = settle_generation(entries, generation); !why.empty()) {
    give_up_generation(entries, generation);
    result.warnings.push_back(why + ": no generation of " + set_path + " is kept");
  }
  const int flushed = directories().sync_directory_of(record);
  directories().wait_for_freeing();
  if (flushed != 0) {
    result.outcome = Recovery::Outcome::cannot_complete;
    result.detail = failed_on(flushed, "flushing the directory of", record);
    return false;
  }
  // The old contents go with the other leftovers: none of them is needed now.
  result.outcome = Recovery::Outcome::completed;
  result.forgot = entries.empty();
  return true;
}

// Under the set's lock no live run has files here: what is left is a dead run's.
// Leftovers that stay are harmless and go with a later run: a warning, no refusal. The
// record goes last, where there was one.
void remove_leftovers(const std::string& set_path, const std::string& record, bool recorded,
                      Recovery& result) {
  int error = 0;
  const std::vector<std::string> leftovers = hidden_files_of(set_path, &error);
  if (error != 0) {
    result.warnings.push_back(failed_on(error, "looking for leftovers of", set_path));
  }
  const std::string description_staging = generation_staging_path(set_path);
  for (const std::string& path : leftovers) {
    if (path == record) continue;
    // A run leaves nothing but its own file at the new description's name; anything else
    // there is no leftover (a commit says so where it keeps no generation for it).
    FileInfo at;
    if (path == description_staging && (directories().stat_path(path, false, &at) != 0 ||
                                        !at.regular() || at.owner != process_control().user_id())) {
      continue;
    }
    if (const int e = directories().remove(path); e == 0) {
      result.removed.push_back(path);
    } else if (e != ENOENT) {
      result.warnings.push_back(failed_on(e, "removing", path));
    }
  }
  if (recorded) {
    if ((error = directories().remove(record)) != 0 && error != ENOENT) {
      result.warnings.push_back(failed_on(error, "removing", record));
    }
  }
}

}  // namespace

Recovery recover_file_set(const std::string& set_path, bool trust_owner) {
  Recovery result;
  const std::string record = commit_record_path(set_path);
  RecordReading reading = judge_record(set_path, trust_owner);
  switch (reading.state) {
    case RecordReading::State::none:
      break;
    case RecordReading::State::unreadable:
      result.outcome = Recovery::Outcome::cannot_complete;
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
      if (!finish_recorded(set_path, reading.entries, reading.generation, record, result))
        return result;
      break;
  }
  remove_leftovers(set_path, record, reading.state != RecordReading::State::none, result);
  return result;
}

Recovery finish_earlier_work(const std::string& set_path, SetLocks* locks, bool trust_owner) {
  Recovery result;
  if (locks == nullptr) {
    // A record that cannot even be looked at stands in a directory whose set cannot be read
    // either: the run fails there with the set's own message.
    bool unknown = false;
    if (!record_stands(set_path, &unknown) || unknown) return result;
    result.outcome = Recovery::Outcome::cannot_complete;
    result.detail = "the directory cannot be written";
    return result;
  }
  // A dead run's lock file that the lock took over is said first.
  const std::string note = locks->take_note(set_path);
  // Under a shared lock no run is replacing the set; completing an earlier one's work needs
  // the set alone for a moment.
  const bool upgrade = !locks->holds_exclusively(set_path) && record_stands(set_path);
  if (upgrade && !locks->make_exclusive(set_path)) {
    result.outcome = Recovery::Outcome::in_use;
    result.detail = set_path + ": another run holds the set";
  } else {
    result = recover_file_set(set_path, trust_owner);
    if (upgrade) locks->make_shared(set_path);
  }
  if (!note.empty()) result.warnings.insert(result.warnings.begin(), note);
  return result;
}

SetTaking take_file_set(const std::string& set_path, SetLockMode mode, SetLocks& locks,
                        bool trust_owner) {
  SetTaking taking;
  SetLockTaken taken = lock_file_set(set_path, mode, locks);
  taking.lock = taken.result;
  taking.status = std::move(taken.status);
  if (taking.lock == SetLockResult::in_use) return taking;
  taking.recovery = finish_earlier_work(
      set_path, taking.lock == SetLockResult::held ? &locks : nullptr, trust_owner);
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
    RecordReading reading = judge_record(set_path, false);
    switch (reading.state) {
      case RecordReading::State::none:
        break;
      case RecordReading::State::cut_short:
        found.push_back({Unfinished::Kind::cut_short, record,
                         "record of a replacement that never began: " + record});
        break;
      case RecordReading::State::finished: {
        // The look takes each entry's state from its files; what stands at each name
        // below does not depend on it.
        std::vector<StagedFile>& entries = reading.entries;
        const bool given_up = as_it_was(entries);
        const std::string why = given_up ? "" : not_as_recorded(entries);
        found.push_back({Unfinished::Kind::unfinished, record,
                         std::string(entries.empty() ? "unfinished drop of the kept generation"
                                                     : "unfinished replacement of the set") +
                             ", recorded in " + record +
                             (given_up      ? "; given up before anything moved"
                              : why.empty() ? ""
                                            : "; it cannot be completed: " + why)});
        // What stands at each name the record gives.
        for (const StagedFile& e : reading.entries) {
          std::string text = "in " + record + ": " + e.target + " (target" +
                             (e.removal() ? ", removed): " : "): ") +
                             standing_text(standing_at(e.target, e));
          if (!e.removal()) {
            text.append("; ").append(e.staging).append(" (staging): ");
            text.append(standing_text(standing_at(e.staging, e)));
          }
          text.append("; ").append(e.aside).append(" (aside): ");
          text.append(standing_text(standing_at(e.aside, e)));
          found.push_back({Unfinished::Kind::entry, e.target, text});
        }
        break;
      }
      case RecordReading::State::unreadable:
      case RecordReading::State::untrusted:
        found.push_back({Unfinished::Kind::not_obeyed, record,
                         "record of a replacement that is not obeyed: " + reading.detail});
        break;
    }
  }
  if (error != 0) {
    found.push_back({Unfinished::Kind::trouble, set_path,
                     failed_on(error, "looking for leftovers of", set_path)});
  }
  return found;
}

StandingRecord standing_record_of(const std::string& set_path) {
  StandingRecord standing;
  standing.path = commit_record_path(set_path);
  RecordReading reading = judge_record(set_path, false);
  switch (reading.state) {
    case RecordReading::State::none:
      return standing;
    case RecordReading::State::cut_short:
      standing.state = StandingRecord::State::given_up;
      return standing;
    case RecordReading::State::unreadable:
    case RecordReading::State::untrusted:
      standing.state = StandingRecord::State::stuck;
      standing.detail = reading.detail;
      return standing;
    case RecordReading::State::finished:
      break;
  }
  if (as_it_was(reading.entries)) {
    standing.state = StandingRecord::State::given_up;
  } else if (std::string why = not_as_recorded(reading.entries); !why.empty()) {
    standing.state = StandingRecord::State::stuck;
    standing.detail = why;
  } else {
    standing.state = StandingRecord::State::completes;
  }
  standing.forget = reading.entries.empty();
  standing.keeps = reading.generation.keep;
  standing.description = reading.generation.text;
  return standing;
}

PinResult pin_file_set(const std::string& set_path, const std::vector<std::string>& paths,
                       const std::vector<std::string>& names) {
  PinResult result = PinResult::changing;
  const std::vector<std::string>& keys = names.size() == paths.size() ? names : paths;
  // A replacement moves its files in microseconds; removing the old contents of a large
  // file may take longer: some tenths of a second in all.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) process_control().wait_milliseconds(10 << attempt);
    release_pinned_files();
    // All opened first; then no replacement may be under way, and none may have moved a
    // file since: a record is written before the first file moves and removed after the
    // last.
    for (std::size_t i = 0; i < paths.size(); ++i)
      keep_pinned_file(keys[i], open_for_pinning(paths[i]));
    if (record_stands(set_path)) {
      result = PinResult::record_left;
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < paths.size() && same; ++i) {
      same = still_the_same(paths[i], *pinned_file(keys[i]));
    }
    if (same) return PinResult::pinned;
    result = PinResult::changing;
  }
  release_pinned_files();
  return result;
}

}  // namespace kitprune
