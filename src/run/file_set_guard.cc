// Before a run reads either set: it takes the sets' locks, so that no other run works on
// them meanwhile, and completes any replacement of them that an earlier run left unfinished.
// A principal set that cannot be locked is opened whole at one instant instead.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "records/platform.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "records/transaction.h"
#include "run/console.h"
#include "run/run_program.h"

namespace kitprune {
namespace {

constexpr std::string_view kPrincipalInUse = "Someone is using principal binary files";

bool refuse(RunState& run, const std::string& reason, bool principal) {
  if (!reason.empty()) report_reason(reason);
  if (principal) {
    show_line(kPrincipalInUse);
  } else {
    show_fixed_message(kOutputFilesInUse);
  }
  run.status_word = 1;
  return false;
}

// Says what the completion of earlier work did; false (the reason on standard error) when the
// run must stop, and then this run touched nothing.
bool said_earlier_work(RunState& run, const std::string& set_path, bool locked,
                       const Recovery& recovery, bool principal) {
  for (const std::string& warning : recovery.warnings) report_reason(warning);
  switch (recovery.outcome) {
    case Recovery::Outcome::nothing:
      return true;
    case Recovery::Outcome::completed:
      report_reason(set_path +
                    ": completed the replacement of the set that an earlier run left "
                    "unfinished");
      return true;
    case Recovery::Outcome::undone:
      report_reason(set_path +
                    ": an earlier run stopped before it replaced the set; the set is "
                    "as it was");
      return true;
    case Recovery::Outcome::in_use:
      return refuse(run, recovery.detail, principal);
    case Recovery::Outcome::untrusted:
      // Nothing was touched; the reason names the record and its owner.
      report_reason(recovery.detail);
      break;
    case Recovery::Outcome::cannot:
      report_reason(set_path +
                    ": an earlier run left a replacement of the set unfinished, and it "
                    "cannot be completed" +
                    (locked ? ": " : " here: ") + recovery.detail);
      break;
  }
  run.status_word = 1;
  return false;
}

// The principal set as the run reads it: the names it opens, and where each file is. For a
// set whose members are symbolic links that is the set their targets make up, and its lock,
// its record and its files are those of that set.
struct PrincipalSet {
  std::string set_path;            // the set whose lock is taken and whose record counts
  std::vector<std::string> names;  // the members as the run opens them
  std::vector<std::string> paths;  // where each member is ("" for one that is missing)
  bool through_links = false;
};

// "/abs/dir1/qv3" for "/abs/dir1/qv3.b01" as the member "b01"; "" where the name is no
// member of that extension.
std::string set_of_member(const std::string& resolved, std::string_view extension) {
  std::string suffix = ".";
  suffix.append(extension);
  if (resolved.size() <= suffix.size() || !resolved.ends_with(suffix) ||
      resolved[resolved.size() - suffix.size() - 1] == '/') {
    return "";
  }
  return resolved.substr(0, resolved.size() - suffix.size());
}

// Refuses a set whose members do not make up one set, as a principal file that cannot be
// opened is refused: the file's message, its reason on standard error, then the abort.
bool refuse_member(RunState& run, std::string_view extension, const std::string& reason) {
  show_message(kMissingFile, set_file_name(run.principal_base_name.view(), extension));
  report_reason(reason);
  take_abort_path(run);
  return false;
}

// Resolves the members of the principal set where any of them is a symbolic link: all must
// lead to one directory and one base name, or the run is refused, naming the member that
// leads elsewhere. A set without links is left as it is named.
bool resolve_principal(RunState& run, PrincipalSet* set) {
  Platform& p = platform();
  set->set_path = set_path_of(run.principal_base_name.view());
  bool linked = false;
  for (const SetMember& member : kSetMembers) {
    const std::string name = set_file_path(run.principal_base_name.view(), member.extension);
    FileInfo info;
    // A member that cannot be looked at is refused where it is opened, as ever.
    if (p.stat_path(name, false, &info) == 0 && info.type == FileInfo::Type::symlink) linked = true;
    set->names.push_back(name);
  }
  if (!linked) return true;
  std::vector<std::string> sets;
  for (std::size_t i = 0; i < kSetMembers.size(); ++i) {
    const std::string& name = set->names[i];
    std::string resolved;
    const int error = p.resolve_path(name, &resolved);
    // Missing, or a link that leads nowhere: the run finds the member missing.
    if (error == ENOENT) {
      set->paths.emplace_back();
      sets.emplace_back();
      continue;
    }
    if (error != 0) {
      return refuse_member(run, kSetMembers[i].extension, name + ": " + error_text(error));
    }
    sets.push_back(set_of_member(resolved, kSetMembers[i].extension));
    if (sets.back().empty()) {
      return refuse_member(run, kSetMembers[i].extension,
                           name + ": leads to " + resolved + ", which is no " +
                               std::string(kSetMembers[i].extension) + " file of a set");
    }
    set->paths.push_back(resolved);
  }
  // The set most members lead to; the first member that leads elsewhere is named.
  std::string where;
  int most = 0;
  for (const std::string& candidate : sets) {
    const int n = static_cast<int>(std::count(sets.begin(), sets.end(), candidate));
    if (!candidate.empty() && n > most) {
      where = candidate;
      most = n;
    }
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].empty() || sets[i] == where) continue;
    return refuse_member(run, kSetMembers[i].extension,
                         set->names[i] + ": leads to " + set->paths[i] +
                             ", but the other files of " +
                             set_path_of(run.principal_base_name.view()) + " lead to " + where +
                             ": the files of a set stand in one directory under one base name");
  }
  if (where.empty()) return true;  // every member is missing: the run says so
  set->set_path = where;
  set->through_links = true;
  return true;
}

// Whether the output set's names lead to files of the principal set: then the run reads the
// principal through its names, as it writes through them, under both sets' locks.
bool shares_files(const RunState& run, const PrincipalSet& set) {
  Platform& p = platform();
  for (std::size_t i = 0; i < kSetMembers.size(); ++i) {
    FileInfo a, b;
    const std::string output = set_file_path(run.output_base_name.view(), kSetMembers[i].extension);
    if (p.stat_path(set.names[i], true, &a) == 0 && p.stat_path(output, true, &b) == 0 &&
        a.same_file_as(b)) {
      return true;
    }
  }
  return false;
}

// Opens the principal set all at once, so that the run reads one version of it or none: a
// set that no lock keeps whole (its directory cannot be written), and a set read through
// links, whose files are then read where they are, whatever the links come to say.
bool pin_principal_set(RunState& run, const PrincipalSet& set, bool locked) {
  const std::vector<std::string>& paths = set.through_links ? set.paths : set.names;
  switch (pin_file_set(set.set_path, paths, set.names)) {
    case PinResult::pinned:
      return true;
    case PinResult::record_left:
      return said_earlier_work(run, set.set_path, locked, finish_earlier_work(set.set_path, locked),
                               true);
    case PinResult::changing:
      break;
  }
  return refuse(run,
                set.set_path +
                    ": the set kept changing while it was opened (another process is "
                    "replacing it); try again",
                true);
}

}  // namespace

bool guard_file_sets(RunState& run) {
  // The locks go at every end of the process, after everything else of the run.
  register_record_end_action();
  const std::string output = set_path_of(run.output_base_name.view());
  PrincipalSet set;
  if (!resolve_principal(run, &set)) return false;
  const std::string& principal = set.set_path;
  std::string reason;
  const SetLockResult output_lock = lock_file_set(output, SetLockMode::exclusive, &reason);
  if (output_lock == SetLockResult::in_use) return refuse(run, reason, false);
  // One set under two names holds one lock.
  const bool one_set = output_lock == SetLockResult::held && holds_set_lock(principal);
  SetLockResult principal_lock = output_lock;
  if (!one_set) {
    principal_lock = lock_file_set(principal, SetLockMode::shared, &reason);
    if (principal_lock == SetLockResult::in_use) return refuse(run, reason, true);
  }
  const bool output_locked = output_lock == SetLockResult::held;
  if (!said_earlier_work(run, output, output_locked, finish_earlier_work(output, output_locked),
                         false)) {
    return false;
  }
  if (one_set) return true;
  if (principal_lock != SetLockResult::held) {
    // Files held open would keep this run's own commit from replacing what its output names
    // lead to: such a set is read through its names, as before.
    if (set.through_links && shares_files(run, set)) {
      return said_earlier_work(run, principal, false, finish_earlier_work(principal, false), true);
    }
    return pin_principal_set(run, set, false);
  }
  if (!said_earlier_work(run, principal, true, finish_earlier_work(principal, true), true)) {
    return false;
  }
  // Held open from now on, the files of a linked set could not be replaced by this run's own
  // commit where its output names lead to them.
  if (!set.through_links || shares_files(run, set)) return true;
  return pin_principal_set(run, set, true);
}

}  // namespace kitprune
