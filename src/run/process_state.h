// Everything a run leaves in the process, in one place: the console, the argument table, the
// record layer and the file-set transaction, the ambiguity report's heading. One reset puts
// all of it back, so that a run can be made in a process that goes on afterwards (kitset
// plan, the fuzzer, each unit test). What the process is set up with once (its end-of-process
// actions, the name its reason lines carry) is not run state and stays.
#ifndef KITPRUNE_RUN_PROCESS_STATE_H_
#define KITPRUNE_RUN_PROCESS_STATE_H_

#include "records/record_state.h"

namespace kitprune {

struct ProcessState {
  RecordState records;
  bool ambiguity_heading_shown = false;
};

ProcessState& process_state();

// Puts the process back as it was before any run: open descriptors are closed (nothing
// buffered is written out), the run's staging and scratch files removed, its set locks
// released, and then every piece of the state above made new. A real interrupt stays
// pending; one that the platform only simulates is forgotten.
void reset_process_state();

}  // namespace kitprune

#endif  // KITPRUNE_RUN_PROCESS_STATE_H_
