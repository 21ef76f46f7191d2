// Before a run reads either set: it takes the sets' locks, so that no other run works on
// them meanwhile, and completes any replacement of them that an earlier run left unfinished.
// A principal set that cannot be locked is opened whole at one instant instead; one whose
// files are symbolic links is the set they lead to.
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "run/run_program.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"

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
  run.step_status = kStepFailed;
  return false;
}

// Says what the completion of earlier work did; false (the reason on standard error) when the
// run must stop, and then this run touched nothing.
bool go_on_after_earlier_work(RunState& run, const std::string& set_path, bool locked,
                              const Recovery& recovery, bool principal) {
  for (const std::string& warning : recovery.warnings) report_reason(warning);
  switch (recovery.outcome) {
    case Recovery::Outcome::nothing:
      return true;
    case Recovery::Outcome::completed:
      report_reason(set_path + (recovery.forgot ? ": completed the drop of the kept previous "
                                                  "generation that kitset undo --forget left "
                                                  "unfinished"
                                                : ": completed the replacement of the set that "
                                                  "an earlier run left unfinished"));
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
    case Recovery::Outcome::cannot_complete:
      report_reason(set_path +
                    ": an earlier run left a replacement of the set unfinished, and it "
                    "cannot be completed" +
                    (locked ? ": " : " here: ") + recovery.detail);
      break;
  }
  run.step_status = kStepFailed;
  return false;
}

// Refuses a set whose members do not make up one set, as a principal file that cannot be
// opened is refused: the file's message, its reason on standard error, then the abort.
bool refuse_member(RunState& run, std::string_view extension, const std::string& reason) {
  show_message(kMissingFile, set_file_name(run.principal_base_name.view(), extension));
  report_reason(reason);
  take_abort_path(run);
  return false;
}

// Whether the output set's names lead to files of the principal set: then the run reads the
// principal through its names, as it writes through them, under both sets' locks.
bool shares_files(const RunState& run, const ResolvedSet& set) {
  for (std::size_t i = 0; i < kSetMembers.size(); ++i) {
    FileInfo a, b;
    const std::string output = set_file_path(run.output_base_name.view(), kSetMembers[i].extension);
    if (directories().stat_path(set.names[i], true, &a) == 0 &&
        directories().stat_path(output, true, &b) == 0 && a.same_file_as(b)) {
      return true;
    }
  }
  return false;
}

// Opens the principal set all at once, so that the run reads one version of it or none: a
// set that no lock keeps whole (its directory cannot be written), and a set read through
// links, whose files are then read where they are, whatever the links come to say.
bool pin_principal_set(RunState& run, const ResolvedSet& set, bool locked) {
  const std::vector<std::string>& paths = set.through_links ? set.paths : set.names;
  switch (pin_file_set(set.set_path, paths, set.names)) {
    case PinResult::pinned:
      return true;
    case PinResult::record_left:
      return go_on_after_earlier_work(
          run, set.set_path, locked,
          finish_earlier_work(set.set_path, locked ? &run.locks : nullptr), true);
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
  const std::string output = set_path_of(run.output_base_name.view());
  const ResolvedSet set = resolve_set(run.principal_base_name.view());
  if (set.refused_member >= 0) {
    return refuse_member(run, kSetMembers[static_cast<std::size_t>(set.refused_member)].extension,
                         set.reason);
  }
  const std::string& principal = set.set_path;
  const SetLockTaken output_taken = lock_file_set(output, SetLockMode::exclusive, run.locks);
  const SetLockResult output_lock = output_taken.result;
  if (output_lock == SetLockResult::in_use) {
    return refuse(run, output_taken.status.reason(), false);
  }
  // A staged file that meets a full file system may have the room of the kept generation,
  // which the commit drops anyway: the write is tried once more without it.
  set_room_maker([output](int) {
    bool dropped = false;
    if (const std::string note = drop_for_room(output, &dropped); !note.empty()) {
      report_reason(note);
    }
    return dropped;
  });
  // One set under two names holds one lock.
  const bool one_set = output_lock == SetLockResult::held && run.locks.holds(principal);
  SetLockResult principal_lock = output_lock;
  if (!one_set) {
    const SetLockTaken taken = lock_file_set(principal, SetLockMode::shared, run.locks);
    principal_lock = taken.result;
    if (principal_lock == SetLockResult::in_use) return refuse(run, taken.status.reason(), true);
  }
  const bool output_locked = output_lock == SetLockResult::held;
  const Recovery earlier = finish_earlier_work(output, output_locked ? &run.locks : nullptr);
  if (!set.through_links && earlier.outcome == Recovery::Outcome::nothing) {
    run.principal_looks = set.infos;
  }
  if (!go_on_after_earlier_work(run, output, output_locked, earlier, false)) return false;
  if (one_set) return true;
  if (principal_lock != SetLockResult::held) {
    // Files held open would keep this run's own commit from replacing what its output names
    // lead to: such a set is read through its names, as before.
    if (set.through_links && shares_files(run, set)) {
      return go_on_after_earlier_work(run, principal, false,
                                      finish_earlier_work(principal, nullptr), true);
    }
    return pin_principal_set(run, set, false);
  }
  if (!go_on_after_earlier_work(run, principal, true, finish_earlier_work(principal, &run.locks),
                                true)) {
    return false;
  }
  // Held open from now on, the files of a linked set could not be replaced by this run's own
  // commit where its output names lead to them.
  if (!set.through_links || shares_files(run, set)) return true;
  return pin_principal_set(run, set, true);
}

}  // namespace kitprune
