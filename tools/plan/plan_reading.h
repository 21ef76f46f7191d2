// How a plan takes the set it plans for, as the next run would find it: under the set's
// lock as a reader takes it, or opened all at once where no lock can be taken, or not at all
// where another run holds it; and the space filled with the set's files (and an earlier
// run's hidden files) before the run.
#ifndef KITPRUNE_TOOLS_PLAN_PLAN_READING_H_
#define KITPRUNE_TOOLS_PLAN_PLAN_READING_H_

#include <string>
#include <vector>

#include "records/set_names.h"
#include "stand_ins/plan_space.h"
#include "transaction/transaction.h"

namespace kitprune::kitset {

// How the plan reads the set: under its lock, as a reader takes it; opened all at once
// where no lock can be taken (a directory that cannot be written: pinned), or where no lock
// file stands (no run holds the set, and the plan makes none: snapshot); or not at all, as
// another run holds it.
enum class Reading { locked, pinned, snapshot, held };

// The set as the next run finds it, and how it was taken for reading.
struct OpenedSet {
  ResolvedSet resolved;
  std::vector<std::string> sources;  // where each member stands ("" for one that is missing)
  std::vector<int> holders;          // with Reading::held: who holds the lock
  Reading reading = Reading::locked;
  bool record_left = false;  // pinned beside a record of an unfinished replacement
  SetLocks lock;             // with Reading::locked: the plan's own lock of the set
};

// The set as the next run finds it: the lock taken as a reader takes it, and held until
// the files have been read for the last time.
bool open_for_plan(const std::string& base, const std::string& run_base, OpenedSet* set,
                   std::string* trouble);
// What the space holds before the run: the set's files, and the hidden files of an earlier
// run where it left its record; or, with the lock held by another, only that lock.
bool fill_space(const OpenedSet& set, const std::vector<std::string>& run_names, PlanSpace* space,
                std::vector<int>* opened, bool* earlier_work, std::string* trouble);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_PLAN_PLAN_READING_H_
