// The checks of the transaction's numbered invariants (transaction.h, THE INVARIANTS). Each
// looks at the fields the state lives in, never at the file system: a check makes no system
// call, so a checked build makes the same calls as one without the checks.
#include "transaction/invariants.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "transaction/generation.h"

namespace kitprune {

void invariant_broken(const char* name, const char* what, const char* file, int line) {
  std::fprintf(stderr, "kitprune: invariant %s broken: %s (%s:%d)\n", name, what, file, line);
  std::fflush(stderr);
  std::abort();
}

namespace {

bool has_old_file(const StagedFile& e) { return e.old_file.exists(); }

// I2: the states an entry of its kind can be in.
bool state_fits_kind(const StagedFile& e) {
  switch (e.state) {
    case EntryState::staged:
      return true;
    case EntryState::exchanged:
    case EntryState::aside_only:
    case EntryState::moved_aside:
    case EntryState::in_place:
      return !e.removal() && has_old_file(e);
    case EntryState::created:
      return !e.removal() && !has_old_file(e);
    case EntryState::removed:
      return e.removal() && has_old_file(e);
  }
  return false;
}

// I3: the one step that each function may make (or none).
bool step_allowed(EntryState from, EntryState to, EntryMoveCheck::Way way) {
  using S = EntryState;
  if (from == to || way == EntryMoveCheck::Way::observed) return true;
  if (way == EntryMoveCheck::Way::forward) {
    return (from == S::staged &&
            (to == S::exchanged || to == S::aside_only || to == S::created || to == S::removed)) ||
           (from == S::aside_only && to == S::moved_aside);
  }
  return (to == S::staged && (from == S::exchanged || from == S::created || from == S::aside_only ||
                              from == S::removed)) ||
         (from == S::moved_aside && to == S::aside_only);
}

bool in_place_after_commit(const StagedFile& e, bool recovered) {
  if (e.removal()) return e.state == EntryState::removed;
  if (!has_old_file(e)) return e.state == EntryState::created;
  return e.state == EntryState::exchanged || e.state == EntryState::moved_aside ||
         (recovered && e.state == EntryState::in_place);
}

// I4: an entry as the record names it.
void check_durable(const StagedFile& e) {
  KITPRUNE_ASSERT(e.state == EntryState::staged, "I4", "an entry moved before the commit point");
  KITPRUNE_ASSERT(!e.fd.open(), "I4", "a staged file still open at the commit point");
  KITPRUNE_ASSERT(e.removal() || e.new_file.regular(), "I4",
                  "a new file whose identity was not taken");
  KITPRUNE_ASSERT(!e.removal() || has_old_file(e), "I4", "a removal of a file that is not there");
}

// G1 and G2: the kept names and the plan agree.
void check_kept_names(const std::vector<StagedFile>& entries, const GenerationPlan& plan,
                      bool undo) {
  if (undo) {
    KITPRUNE_ASSERT(plan.keep && plan.drops.empty(), "G2",
                    "an undo that keeps no generation or drops kept files");
  }
  KITPRUNE_ASSERT(!plan.keep || (!plan.description.empty() && !plan.text.empty()), "G1",
                  "a kept generation without its description");
  for (const StagedFile& e : entries) {
    if (undo) {
      KITPRUNE_ASSERT(!e.kept.empty() && e.kept == (e.removal() ? e.aside : e.staging), "G2",
                      "an undo's entry whose kept name is not the one it exchanges");
    } else {
      KITPRUNE_ASSERT(e.kept.empty() != (plan.keep && has_old_file(e)), "G1",
                      "a kept name without a kept generation or an old file, or one missing");
    }
  }
}

}  // namespace

void check_entry(const StagedFile& e) {
  KITPRUNE_ASSERT(!e.target.empty(), "I1", "an entry without a target");
  KITPRUNE_ASSERT(!e.aside.empty() && e.aside != e.target, "I1",
                  "an entry without its own set-aside name");
  KITPRUNE_ASSERT(e.removal() || (e.staging != e.target && e.staging != e.aside), "I1",
                  "a staging name that is the target or the set-aside name");
  KITPRUNE_ASSERT(e.kept != e.target, "I1", "a kept name that is the target");
  KITPRUNE_ASSERT(state_fits_kind(e), "I2", "an entry in a state its kind does not have");
}

EntryMoveCheck::EntryMoveCheck(const StagedFile& entry, Way way)
    : entry_(entry), way_(way), before_(entry.state) {
  if (way_ != Way::observed) check_entry(entry_);
  KITPRUNE_ASSERT(way_ == Way::observed || before_ != EntryState::in_place, "I3",
                  "an entry observed in place is moved");
}

EntryMoveCheck::~EntryMoveCheck() {
  check_entry(entry_);
  KITPRUNE_ASSERT(step_allowed(before_, entry_.state, way_), "I3",
                  "a move that is not a step of the entry's table");
}

void check_moves_in_order(const std::vector<StagedFile>& entries, std::size_t moving) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i < moving) {
      KITPRUNE_ASSERT(in_place_after_commit(entries[i], false), "I5",
                      "an entry before the one moving is not in place");
    } else if (i > moving) {
      KITPRUNE_ASSERT(entries[i].state == EntryState::staged, "I5",
                      "an entry after the one moving has moved");
    }
    KITPRUNE_ASSERT(i == 0 || entries[i - 1].target < entries[i].target, "I5",
                    "entries out of the record's order, or one target twice");
  }
}

void check_rolled_back(const std::vector<StagedFile>& entries) {
  for (const StagedFile& e : entries) {
    KITPRUNE_ASSERT(e.state == EntryState::staged, "I6",
                    "the record goes with an entry not moved back");
  }
}

void check_moved(const std::vector<StagedFile>& entries, bool recovered) {
  for (const StagedFile& e : entries) {
    check_entry(e);
    KITPRUNE_ASSERT(in_place_after_commit(e, recovered), "I7",
                    "an entry not in place, or an old file without a name of the commit's own");
  }
}

void check_description(const GenerationPlan& plan) {
  KITPRUNE_ASSERT(plan.keep && !plan.description.empty(), "G3",
                  "a description written for a plan that keeps none");
  if (!plan.fresh) return;  // a record's text: judged when the generation is read
  GenerationDescription description;
  KITPRUNE_ASSERT(parse_generation(plan.text, &description).ok(), "G3",
                  "a description planned here that does not read back whole");
}

void check_held_locks(const std::vector<const HeldLock*>& locks) {
  for (std::size_t i = 0; i < locks.size(); ++i) {
    const HeldLock& lock = *locks[i];
    KITPRUNE_ASSERT(lock.fd.open() && lock.file.regular(), "L1",
                    "a held lock without its descriptor or its regular file");
    KITPRUNE_ASSERT(std::string_view(lock.path).ends_with(".kitprune-lock"), "L1",
                    "a held lock at a name that is no lock name");
    for (std::size_t j = 0; j < i; ++j) {
      KITPRUNE_ASSERT(locks[j]->path != lock.path && !locks[j]->file.same_file_as(lock.file), "L2",
                      "two held locks of one lock file");
    }
  }
}

void check_lock_name_removal(const HeldLock& lock, bool held_alone) {
  KITPRUNE_ASSERT(held_alone && lock.fd.open() && !lock.leave_name, "X1",
                  "a lock file's name removed by a run that does not hold it alone");
}

void TransactionInvariants::idle(const SetTransaction& t) {
  KITPRUNE_ASSERT(
      t.files_.empty() && t.undo_ == nullptr && !t.generation_.keep && t.generation_.drops.empty(),
      "T1", "a replacement begun with entries or a plan of an earlier one");
  before_commit(t);
}

void TransactionInvariants::before_commit(const SetTransaction& t) {
  KITPRUNE_ASSERT(t.holds_.empty() && !t.directory_.open(), "T2",
                  "a hold or the directory of an earlier commit still open");
}

void TransactionInvariants::at_commit_point(const SetTransaction& t) {
  KITPRUNE_ASSERT(t.directory_.open(), "T2", "the commit point without the set's directory");
  for (const StagedFile& e : t.files_) {
    check_entry(e);
    check_durable(e);
  }
  check_moves_in_order(t.files_, 0);
  check_kept_names(t.files_, t.generation_, t.undo_ != nullptr);
}

void TransactionInvariants::at_end_of_staging(const SetTransaction& t) {
  KITPRUNE_ASSERT(!t.directory_.open(), "T3", "the staging ends with the directory open");
}

}  // namespace kitprune

#endif  // NDEBUG
