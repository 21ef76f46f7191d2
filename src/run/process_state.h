// What a run leaves behind in the process, and the one call that clears all of it, so that
// a run can be made in a process that goes on afterwards (kitset plan, the fuzzer).
#ifndef KITPRUNE_RUN_PROCESS_STATE_H_
#define KITPRUNE_RUN_PROCESS_STATE_H_

namespace kitprune {

// Puts the process back as it was before any run: the console (buffered output, input
// read ahead, the ending flag; the registered end-of-process actions stay, since they are
// registered once), the open channels (their descriptors closed, nothing written out),
// staging (its files removed), the removals put off, the reserved scratch names, the
// ambiguity report's heading, a noted lost write, the argument table and an interrupt that
// the platform only simulates. A real interrupt stays pending.
void reset_process_state();

}  // namespace kitprune

#endif  // KITPRUNE_RUN_PROCESS_STATE_H_
