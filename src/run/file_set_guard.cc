// Before a run reads either set: it takes the sets' locks, so that no other run works on
// them meanwhile, and completes any replacement of them that an earlier run left unfinished.
#include "records/pinned_set.h"
#include "records/record_file.h"
#include "records/set_commit.h"
#include "records/set_lock.h"
#include "run/console.h"
#include "run/run_program.h"

namespace kitprune {
namespace {

constexpr std::string_view kPrincipalInUse = "Someone is using principal binary files";

// A record that cannot even be looked at stands in a directory whose set cannot be read
// either: the run fails there with the set's own message.
bool record_exists(const std::string& set_path) {
  FileInfo info;
  return platform().stat_path(commit_record_path(set_path), false, &info) == 0 && info.exists();
}

// Completes what an earlier run left of a replacement of the set; false (with the reason
// on standard error) when that cannot be done, and then nothing was touched by this run.
bool finish_earlier_work(const std::string& set_path, bool locked) {
  if (!locked) {
    if (!record_exists(set_path)) return true;
    report_reason(set_path +
                  ": an earlier run left a replacement of the set unfinished, and it cannot be "
                  "completed here: the directory cannot be written");
    return false;
  }
  const Recovery recovery = recover_file_set(set_path);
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
    case Recovery::Outcome::untrusted:
      // Nothing was touched; the reason names the record and its owner.
      report_reason(recovery.detail);
      return false;
    case Recovery::Outcome::cannot:
      break;
  }
  report_reason(set_path +
                ": an earlier run left a replacement of the set unfinished, and it "
                "cannot be completed: " +
                recovery.detail);
  return false;
}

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

// A principal set that no lock keeps whole while it is read (its directory cannot be
// written) is opened all at once, so that the run reads one version of it or none.
bool pin_principal_set(RunState& run, const std::string& set_path) {
  std::vector<std::string> paths;
  for (const char* extension : {"b01", "b02", "b03", "b04", "b05", "b06"}) {
    paths.push_back(set_file_path(run.principal_base_name.view(), extension));
  }
  switch (pin_file_set(set_path, paths)) {
    case PinResult::pinned:
      return true;
    case PinResult::record_left:
      if (finish_earlier_work(set_path, false)) return true;
      run.status_word = 1;
      return false;
    case PinResult::changing:
      break;
  }
  return refuse(run,
                set_path +
                    ": the set kept changing while it was opened (another process is "
                    "replacing it); try again",
                true);
}

}  // namespace

bool guard_file_sets(RunState& run) {
  // The locks go at every end of the process, after everything else of the run.
  register_record_end_action();
  const std::string output = set_path_of(run.output_base_name.view());
  const std::string principal = set_path_of(run.principal_base_name.view());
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
  if (!finish_earlier_work(output, output_lock == SetLockResult::held)) {
    run.status_word = 1;
    return false;
  }
  if (one_set) return true;
  const bool principal_locked = principal_lock == SetLockResult::held;
  // Under the shared lock no run is replacing the set; completing an earlier one's work
  // needs the set alone for a moment.
  if (principal_locked && record_exists(principal) && !make_set_lock_exclusive(principal)) {
    return refuse(run, "", true);
  }
  if (!principal_locked) return pin_principal_set(run, principal);
  const bool finished = finish_earlier_work(principal, true);
  make_set_lock_shared(principal);
  if (!finished) run.status_word = 1;
  return finished;
}

}  // namespace kitprune
