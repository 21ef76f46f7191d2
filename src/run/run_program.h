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

namespace kitprune {

inline constexpr std::size_t kNameLength = 80;

// The status the last step of the run left (RunState::step_status); the run ends with exit
// status 1 when it is kStepFailed.
inline constexpr int kStepDone = 0;
inline constexpr int kStepFailed = 1;
inline constexpr int kStepNotFound = 2;  // no application of that name, or none left

// Everything one run knows, owned by run_program.
struct RunState {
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
  std::vector<int> removed_records;  // the number each removed record had, in turn
  RemovalFinding last_finding;       // what the last removal saw
};

// The whole run. Returns at a normal end (exit status 0); the failure stop does not return.
void run_program();

// A blank, the prompt, then the answer line read into `answer` (80 characters).
void prompt_for_text(std::string_view prompt, FixedText& answer);

// Where a step hands the run on to.
enum class Next { output_stage, end_of_run, abort };

// The BEL line and "Program aborted."; the step status becomes kStepFailed.
void take_abort_path(RunState& run);

// Takes the locks of the two sets and completes work on them that an earlier run left
// unfinished. False when the run must stop (the message shown, the step status kStepFailed).
bool guard_file_sets(RunState& run);

// In a run that takes its names from the command line, `watcher` is called each time a name
// has been taken and shown, and once more when none is left: where a prompted run would ask
// for the next one (kitset plan, which makes the one run in place of the other, reads the
// run's state there). Process setup, not run state: a reset leaves it; an empty one clears it.
void watch_command_line_names(std::function<void()> watcher);

// The scratch copies, the application loop and the decision to write.
Next scratch_copies_and_applications(RunState& run);
// The output binary files. Gives end_of_run with the step status kStepDone, or abort.
Next output_stage(RunState& run);

}  // namespace kitprune

#endif  // KITPRUNE_RUN_RUN_PROGRAM_H_
