// Before a run reads either set: it takes the sets' locks, so that no other run works on
// them meanwhile, and completes any replacement of them that an earlier run left unfinished.
// A principal set that cannot be locked is opened whole at one instant instead.
#include "records/record_file.h"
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

// A principal set that no lock keeps whole while it is read (its directory cannot be
// written) is opened all at once, so that the run reads one version of it or none.
bool pin_principal_set(RunState& run, const std::string& set_path) {
  std::vector<std::string> paths;
  for (const SetMember& member : kSetMembers) {
    paths.push_back(set_file_path(run.principal_base_name.view(), member.extension));
  }
  switch (pin_file_set(set_path, paths)) {
    case PinResult::pinned:
      return true;
    case PinResult::record_left:
      return said_earlier_work(run, set_path, false, finish_earlier_work(set_path, false), true);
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
  const bool output_locked = output_lock == SetLockResult::held;
  if (!said_earlier_work(run, output, output_locked, finish_earlier_work(output, output_locked),
                         false)) {
    return false;
  }
  if (one_set) return true;
  if (principal_lock != SetLockResult::held) return pin_principal_set(run, principal);
  return said_earlier_work(run, principal, true, finish_earlier_work(principal, true), true);
}

}  // namespace kitprune
