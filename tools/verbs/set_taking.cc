#include "verbs/set_taking.h"

#include "output/kitset_output.h"
#include "platform/platform.h"
#include "reading/set_description.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "transaction/transaction.h"
#include "verbs/kitset_verbs.h"

namespace kitprune::kitset {

bool set_is_there(const std::string& base) {
  bool any = false;
  for (std::string_view extension : kSetExtensions) {
    const std::string name = set_file_name(base, extension);
    FileInfo info;
    if (const int e = directories().stat_path(name, false, &info); e != 0) {
      fail(name + ": " + error_text(e));
    }
    any = any || info.exists();
  }
  return any;
}

[[noreturn]] void fail_not_there(const std::string& base, std::string_view more) {
  fail(base + ": no file of the set is there (" + set_file_name(base, "b01") + " to " +
       set_file_name(base, "b06") + ")" + std::string(more));
}

std::vector<std::string> take_set(const std::string& base, SetLocks& locks, bool trust_owner) {
  // From here on the end of the process removes a killed run's scratch files, as a run does.
  leave_scratch_leftovers(false);
  const SetTaking taking =
      take_file_set(set_path_of(base), SetLockMode::exclusive, locks, trust_owner);
  if (taking.lock == SetLockResult::in_use) fail(taking.status.reason());
  const Recovery& recovery = taking.recovery;
  // Said also where the recovery fails: a dead run's lock file taken over, say.
  for (const std::string& warning : recovery.warnings) complain(warning);
  std::vector<std::string> lines;
  switch (recovery.outcome) {
    case Recovery::Outcome::nothing:
      break;
    case Recovery::Outcome::completed:
      lines.push_back(recovery.forgot
                          ? "completed the drop of the previous generation of " + base +
                                " that kitset undo --forget left unfinished"
                          : "completed the replacement of " + base + " that a run left unfinished");
      break;
    case Recovery::Outcome::undone:
      lines.push_back("removed the record of a replacement of " + base +
                      " that never began; the set is as it was");
      break;
    case Recovery::Outcome::untrusted:
    case Recovery::Outcome::in_use:
      fail(recovery.detail);
    case Recovery::Outcome::cannot_complete:
      fail(base + ": an unfinished replacement cannot be completed" +
           (taking.lock == SetLockResult::held ? ": " : " here: ") + recovery.detail);
  }
  for (const std::string& removed : recovery.removed) lines.push_back("removed " + removed);
  return lines;
}

int recover(const std::string& base, bool trust_owner, SetLocks& locks) {
  // Obeying another user's record is root's decision to make, for a set root looks after.
  if (trust_owner && process_control().user_id() != 0) fail("--trust-owner is for root only");
  set_is_there(base);  // a set that cannot be looked at cannot be recovered either
  const std::vector<std::string> lines = take_set(base, locks, trust_owner);
  for (const std::string& line : lines) out_line(line);
  if (!lines.empty()) return 0;
  // Nothing was left to complete: of a set that is there, that is the answer; of one that
  // is not, most likely a mistyped name, and it is said.
  if (!set_is_there(base)) fail_not_there(base, ", and nothing of a replacement to complete");
  out_line("nothing to complete for " + base);
  return 1;
}

}  // namespace kitprune::kitset
