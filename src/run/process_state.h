// Everything a run leaves in the process, in one place: the console, the argument table, the
// record layer and the file-set transaction, the ambiguity report's heading. One reset puts
// all of it back, so that a run can be made in a process that goes on afterwards (kitset
// plan, the fuzzer, each unit test). What the process is set up with once (its end-of-process
// actions, the name its reason lines carry) is not run state and stays.
#ifndef KITPRUNE_RUN_PROCESS_STATE_H_
#define KITPRUNE_RUN_PROCESS_STATE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "records/record_state.h"

namespace kitprune {

// The console: output not yet written, input read ahead, and how the process is ending.
struct ConsoleState {
  std::string pending_output;
  bool ending = false;
  bool interrupts_held = false;  // from the output commit on, an interrupt changes nothing
  // Standard input, read ahead in blocks.
  char input[4096] = {};
  std::size_t input_position = 0;
  std::size_t input_length = 0;
  bool input_ended = false;  // a Ctrl-Z in redirected input ended it
  bool output_lost = false;  // a write of standard output failed: nothing more goes there
};

// The command line as stored at the start: each word cut to 79 bytes and a zero byte.
inline constexpr int kArgumentSlots = 10;
inline constexpr int kArgumentSlotSize = 80;
struct ArgumentTable {
  char slots[kArgumentSlots][kArgumentSlotSize] = {};
  int count = 0;
};

struct ProcessState {
  ConsoleState console;
  ArgumentTable arguments;
  RecordState records;
  bool ambiguity_heading_shown = false;
};

// What the process is set up with once, and a reset leaves: the actions that every end of
// the process runs (in the order of registration), and the name its reason lines begin with.
using EndAction = void (*)();
struct ProcessSetup {
  std::vector<EndAction> end_actions;
  std::string program_name = "kitprune";
  bool record_end_action_registered = false;
};
ProcessSetup& process_setup();

ProcessState& process_state();

// Puts the process back as it was before any run: open descriptors are closed (nothing
// buffered is written out), the run's staging and scratch files removed, its set locks
// released, and then every piece of the state above made new. A real interrupt stays
// pending; one that the platform only simulates is forgotten.
void reset_process_state();

}  // namespace kitprune

#endif  // KITPRUNE_RUN_PROCESS_STATE_H_
