// Everything a run leaves in the process, in one place: the console, the record layer, the
// file-set transaction. Each layer owns its piece (it reaches it through an accessor of its
// own, with no include of this layer); this is where they are put together, and one reset
// puts all of them back, so that a run can be made in a process that goes on afterwards
// (kitset plan, the fuzzer, each unit test). What the process is set up with (the end of the
// process that its top installed, the name its reason lines carry) is not run state and
// stays; the set locks are their owners', the command line the run's.
#ifndef KITPRUNE_RUN_PROCESS_STATE_H_
#define KITPRUNE_RUN_PROCESS_STATE_H_

#include "console/console_state.h"
#include "records/record_state.h"
#include "transaction/transaction_state.h"

namespace kitprune {

// The pieces of the process state, each where its layer keeps it.
struct ProcessState {
  ConsoleState& console;
  RecordState& records;
  TransactionState& transaction;
};
ProcessState process_state();

// Puts the process back as it was before any run: open descriptors are closed (nothing
// buffered is written out), the run's staging and scratch files removed, its set locks
// released, and then every piece of the state above made new. A real interrupt stays
// pending; one that the platform only simulates is forgotten.
void reset_process_state();

}  // namespace kitprune

#endif  // KITPRUNE_RUN_PROCESS_STATE_H_
