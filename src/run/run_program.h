// The run layer (src/run): the entry, the command line, the driver, the file-set guard, the
// output stage and the process state that puts every layer's piece together. It may use
// every layer below; only kitset (tools/) stands above it.
//
// The run driver: the order of the whole run and the state it shares with its steps.
#ifndef KITPRUNE_RUN_RUN_PROGRAM_H_
#define KITPRUNE_RUN_RUN_PROGRAM_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "applications/application_records.h"
#include "base/text.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "transaction/transaction.h"

namespace kitprune {

inline constexpr std::size_t kNameLength = 80;

class SetTransaction;  // transaction/transaction.h

// The status the last step of the run left (RunState::step_status); the run ends with exit
// status 1 when it is kStepFailed.
inline constexpr int kStepDone = 0;
inline constexpr int kStepFailed = 1;
inline constexpr int kStepNotFound = 2;  // no application of that name, or none left

// Everything one run knows, owned by run_program.
struct RunState {
  explicit RunState(const RunContext& given) : context(given) {}
  const RunContext& context;  // what its caller gave the run
  FixedText principal_base_name{"qv3", kNameLength};
  FixedText output_base_name{kNameLength};
  FixedText answer{kNameLength};
  FixedText work_text{kNameLength};
  int argument_count = 0;
  int step_status = kStepFailed;
  bool prompting = true;
  bool b01_changed = false;
  bool b02_changed = false;
  bool b01_scratch = false;
  bool b02_scratch = false;
  int application_number = 0;
  // What stood at the principal set's names when they were looked at before the lock, where
  // nothing changed them since (no links followed, no earlier work completed); else empty.
  std::vector<FileInfo> principal_looks;
  // The applications removed, in turn: a prompted run is named by them where it keeps the
  // set's previous generation, as the same run from the command line would be.
  std::vector<std::string> removed_names;
  // The same answers whole, as they were looked for.
  std::vector<std::string> removed_answers;
  // The sets' locks (the output set's, then a different principal set's), from before the
  // sets are read to the end of the process, which releases them last of the run's work.
  SetLocks locks;
  // The replacement of the output set, begun once the sets are taken (its new files are
  // staged from the last removal of a command line on, or by the output stage).
  SetTransaction* transaction = nullptr;
  std::vector<int> removed_records;  // the number each removed record had, in turn
  RemovalFinding last_finding;       // what the last removal saw
};

// The whole run, on the command line of `context`, to the end of the process: exit status 0
// at a normal end, or the failure stop. (Where the platform's end of the process throws, the
// exception leaves it.)
[[noreturn]] void run_program(const RunContext& context);

// A blank, the prompt, then the answer line read into `answer` (80 characters).
void prompt_for_text(std::string_view prompt, FixedText& answer);

// Where a step hands the run on to.
enum class Next { output_stage, end_of_run, abort };

// The BEL line and "Program aborted."; the step status becomes kStepFailed.
void take_abort_path(RunState& run);

// Takes the locks of the two sets and completes work on them that an earlier run left
// unfinished. False when the run must stop (the message shown, the step status kStepFailed).
bool guard_file_sets(RunState& run);

// The scratch copies, the application loop and the decision to write.
Next scratch_copies_and_applications(RunState& run);
// One removal of the application named by the answer from the scratch copies (the step
// status as the removal gives it). `last`: the last removal of a command line, whose
// temporary copies are made as the staged files of the output set, so that the output stage
// has nothing left to copy (where no staging file can be made there, scratch files serve).
void remove_named_application(RunState& run, bool last, RemovalFinding* finding);
void remove_commands_of_application(RunState& run, bool last);
// The output binary files. Gives end_of_run with the step status kStepDone, or abort.
Next output_stage(RunState& run);

}  // namespace kitprune

#endif  // KITPRUNE_RUN_RUN_PROGRAM_H_
