#include "plan/plan_reading.h"

#include "platform/platform.h"
#include "reading/set_description.h"
#include "records/record_file.h"
#include "transaction/transaction.h"

namespace kitprune::kitset {
namespace {

// Whether the run would hold the set's lock where the plan took none: a lock file stands
// that only a run of root's takes over, or none stands and the run may make one (it may
// write the set's directory).
bool lock_file_could_be_made(const std::string& set_path) {
  FileInfo lock;
  if (directories().stat_path(lock_file_path(set_path), false, &lock) != 0) return false;
  if (lock.exists()) return true;
  const std::string part = directory_part(set_path);
  return directories().may_write(part.empty() ? "." : part) == 0;
}

// The set's lock, shared, as a reader takes it; tried again as a set read without its lock
// is opened again, since a replacement under way ends within some tenths of a second.
Reading lock_as_reader(const std::string& set_path, SetLocks& lock, std::vector<int>* holders,
                       std::string* trouble) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) process_control().wait_milliseconds(10 << attempt);
    const SetLockTaken taken = lock_file_set(set_path, SetLockMode::looking, lock);
    switch (taken.result) {
      case SetLockResult::held:
        return Reading::locked;
      case SetLockResult::not_taken:
        return lock_file_could_be_made(set_path) ? Reading::snapshot : Reading::pinned;
      case SetLockResult::in_use:
        break;
    }
    // A lock file that no run may trust stays so: no try changes that.
    if (const std::string reason = taken.status.reason();
        reason.find(": another run holds the set") == std::string::npos) {
      *trouble = reason;
      return Reading::held;
    }
  }
  // Who holds it, for the refusal the run gives.
  int fd = -1;
  if (file_system().open_no_follow(lock_file_path(set_path), &fd) == 0) {
    file_locks().lock_holders(fd, holders);
    file_system().close(fd);
  }
  return Reading::held;
}

// Opens one file for reading and places it in the space at `name`: nothing is placed for a
// file that is not there, or is no regular file (kitprune takes that for missing as well).
bool place_file(const std::string& from, const std::string& name, bool follow, PlanSpace* space,
                std::vector<int>* opened, std::string* trouble) {
  FileInfo info;
  if (const int e = directories().stat_path(from, follow, &info); e != 0) {
    *trouble = from + ": " + error_text(e);
    return false;
  }
  if (!info.regular()) return true;
  int fd = -1;
  const int e = follow ? file_system().open_existing(from, false, &fd)
                       : file_system().open_no_follow(from, &fd);
  if (e != 0) {
    *trouble = from + ": " + error_text(e);
    return false;
  }
  opened->push_back(fd);
  // What the descriptor shows: the name may have changed in between.
  if (const int error = file_system().stat_open(fd, &info); error != 0) {
    *trouble = from + ": " + error_text(error);
    return false;
  }
  if (info.regular()) space->place(name, fd, info);
  return true;
}

// The files of the set where they stand (`sources`; "" for a member that is missing),
// placed in the space under the names the run uses: opened one by one under the lock, or
// taken from the set opened all at once (pinned under `keys`).
bool place_set(const std::vector<std::string>& sources, const std::vector<std::string>& keys,
               const std::vector<std::string>& names, Reading reading, PlanSpace* space,
               std::vector<int>* opened, std::string* trouble) {
  for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
    if (reading == Reading::locked) {
      if (sources[i].empty()) continue;
      if (!place_file(sources[i], names[i], true, space, opened, trouble)) return false;
      continue;
    }
    PinnedFile pinned;
    if (!take_pinned_file(keys[i], &pinned)) continue;
    if (pinned.error != 0) {
      *trouble = keys[i] + ": " + error_text(pinned.error);
      return false;
    }
    if (pinned.fd < 0) continue;
    opened->push_back(pinned.fd);
    space->place(names[i], pinned.fd, pinned.info);
  }
  return true;
}

// Where a record of an unfinished replacement stands, the hidden files of the set (the
// record, staging and set-aside files) are placed too, as they are, so that the run's own
// recovery meets in the space what the next real run meets. *standing: whether one stands.
bool place_earlier_work(const std::string& set_path, PlanSpace* space, std::vector<int>* opened,
                        bool* standing, std::string* trouble) {
  const std::string record = commit_record_path(set_path);
  FileInfo info;
  if (const int e = directories().stat_path(record, false, &info); e != 0) {
    // Named by the set, as every refusal of a set that cannot be read is.
    *trouble = set_path + ": " + error_text(e) + ": looking for the record of an earlier run";
    return false;
  }
  *standing = info.exists();
  if (!*standing) return true;
  if (!info.regular()) {
    // The run refuses it; the space has no other kind of file to show it with.
    *trouble = record + ": the record of a replacement is no regular file";
    return false;
  }
  int error = 0;
  const std::vector<std::string> hidden = hidden_files_of(set_path, &error);
  if (error != 0) {
    *trouble = set_path + ": " + error_text(error) + ": looking for the files of an earlier run";
    return false;
  }
  for (const std::string& path : hidden) {
    if (!place_file(path, last_part(path), false, space, opened, trouble)) return false;
  }
  return true;
}

}  // namespace

// The set as the next run finds it: the lock taken as a reader takes it, and held until
// the files have been read for the last time.
bool open_for_plan(const std::string& base, const std::string& run_base, OpenedSet* set,
                   std::string* trouble) {
  FileInfo record_info;
  // A set of links is the set they lead to, as for kitprune.
  set->resolved = resolve_set(base);
  const ResolvedSet& resolved = set->resolved;
  if (resolved.refused_member >= 0) {
    *trouble = resolved.reason;
    return false;
  }
  const std::string& set_path = resolved.set_path;
  if (resolved.through_links && last_part(set_path) != run_base &&
      directories().stat_path(commit_record_path(set_path), false, &record_info) == 0 &&
      record_info.exists()) {
    *trouble = set_path +
               ": a replacement of the set is unfinished, and a plan under another base name "
               "cannot follow it (kitset recover " +
               set_path + " completes it)";
    return false;
  }
  set->sources = resolved.through_links ? resolved.paths : resolved.names;
  set->reading = lock_as_reader(set_path, set->lock, &set->holders, trouble);
  if (set->reading == Reading::held && !trouble->empty()) return false;
  if (set->reading != Reading::pinned && set->reading != Reading::snapshot) return true;
  switch (pin_file_set(set_path, set->sources, resolved.names)) {
    case PinResult::pinned:
      break;
    case PinResult::record_left:
      set->record_left = true;
      // No run holds the set, and a dead run's record stands: its files are read one by one,
      // as the run that completes it reads them under its lock.
      if (set->reading == Reading::snapshot) set->reading = Reading::locked;
      break;
    case PinResult::changing:
      *trouble = set_path +
                 ": the set kept changing while it was opened (another process is replacing "
                 "it); try again";
      return false;
  }
  return true;
}

// What the space holds before the run: the set's files, and the hidden files of an earlier
// run where it left its record; or, with the lock held by another, only that lock.
bool fill_space(const OpenedSet& set, const std::vector<std::string>& run_names, PlanSpace* space,
                std::vector<int>* opened, bool* earlier_work, std::string* trouble) {
  if (set.reading == Reading::held) {
    // Nothing of the set is opened: the run meets the lock, as the real run would.
    space->hold_locks(set.holders);
    return true;
  }
  // A set that cannot be locked is read as the run reads it: opened all at once, and held
  // open by the run itself while it removes.
  if (set.reading == Reading::pinned) space->refuse_locks();
  if (!place_set(set.sources, set.resolved.names, run_names, set.reading, space, opened, trouble)) {
    return false;
  }
  if (set.reading == Reading::locked || set.reading == Reading::snapshot || set.record_left) {
    return place_earlier_work(set.resolved.set_path, space, opened, earlier_work, trouble);
  }
  return true;
}

}  // namespace kitprune::kitset
