// The commit of a staged output set as a run (or kitset build) ends it: the console flushed
// and interrupts held from the commit point on, a refusal the error stop with its reason, and
// what was left to a later run a warning.
#ifndef KITPRUNE_RUN_OUTPUT_COMMIT_H_
#define KITPRUNE_RUN_OUTPUT_COMMIT_H_

#include <string>

#include "transaction/transaction.h"

namespace kitprune {

// Moves the staged set into place (transaction/transaction.h) or stops the process:
// "*ERR* IO-09 ..." when the old set stands, or when the next run must complete the new one
// (then the error line says so). set_path: the set as it reaches the file system.
void commit_or_stop(SetTransaction& transaction, const std::string& set_path);

}  // namespace kitprune

#endif  // KITPRUNE_RUN_OUTPUT_COMMIT_H_
