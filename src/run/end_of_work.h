// The end of a process that worked on files: one order of cleanup, decided here, whoever
// stops the process (the run's own end, or an error stop deep in a lower layer).
#ifndef KITPRUNE_RUN_END_OF_WORK_H_
#define KITPRUNE_RUN_END_OF_WORK_H_

#include "console/console.h"
#include "transaction/transaction.h"

namespace kitprune {

// In this order: the open channels closed (written records reach their files, scratch
// files go) and the held new files discarded; the replacement under way discarded; the
// pinned files let go, the removals put off tried again and dead runs' scratch leftovers
// removed; the set locks released (a lock file that stays is said); then a lost write (records
// not written out, or a file of the run's own left behind) ends the process with IO-09,
// unless the new set already stands: then it is only said.
void end_the_work(SetLocks& locks);

// Makes every end of the process run end_the_work over `locks` for as long as it lives, as
// the one end of the process; the end it replaced is back when it goes (a run made inside
// another process, such as kitset's plan, or a test).
class EndOfWork {
 public:
  explicit EndOfWork(SetLocks& locks);
  EndOfWork(const EndOfWork&) = delete;
  EndOfWork& operator=(const EndOfWork&) = delete;
  ~EndOfWork();

 private:
  EndOfProcess replaced_;
};

}  // namespace kitprune

#endif  // KITPRUNE_RUN_END_OF_WORK_H_
