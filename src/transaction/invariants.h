// The checks of the transaction's numbered invariants (I1-I7, G1-G3, T1-T3, L1-L2 and the
// exclusion rule X1, told in transaction.h), made where the state they hold for changes. A
// build that defines NDEBUG (Release, RelWithDebInfo) has none of them, not even their
// calls; the sanitized and developer builds take NDEBUG away (CMakeLists.txt) and check
// them all. A broken invariant names itself on standard error and aborts the process: the
// state it found is not one this code can reason about any further.
#ifndef KITPRUNE_TRANSACTION_INVARIANTS_H_
#define KITPRUNE_TRANSACTION_INVARIANTS_H_

#include <cstddef>
#include <vector>

#include "transaction/transaction.h"
#include "transaction/transaction_state.h"

// KITPRUNE_CHECK(statement): the statement, only where the invariants are checked.
#ifdef NDEBUG
#define KITPRUNE_CHECK(...) static_cast<void>(0)
#else
#define KITPRUNE_CHECK(...) __VA_ARGS__
#endif

namespace kitprune {

#ifndef NDEBUG

// Says which invariant broke and where ("kitprune: invariant I2 broken: ..."), and aborts.
[[noreturn]] void invariant_broken(const char* name, const char* what, const char* file, int line);

// KITPRUNE_ASSERT(condition, "I2", "what must hold"): inside the checks below.
#define KITPRUNE_ASSERT(condition, name, what) \
  ((condition) ? static_cast<void>(0)          \
               : ::kitprune::invariant_broken(name, what, __FILE__, __LINE__))

// One move of an entry, from its construction to its destruction (I1, I2, I3): the entry
// before and after is in a state its kind has, and the move made one step of the table.
class EntryMoveCheck {
 public:
  enum class Way { forward, back, observed };
  EntryMoveCheck(const StagedFile& entry, Way way);
  EntryMoveCheck(const EntryMoveCheck&) = delete;
  EntryMoveCheck& operator=(const EntryMoveCheck&) = delete;
  ~EntryMoveCheck();

 private:
  const StagedFile& entry_;
  Way way_;
  EntryState before_;
};

// I1 and I2 for one entry.
void check_entry(const StagedFile& entry);
// I5: before entry `moving` moves, those before it are in place and those after it staged.
void check_moves_in_order(const std::vector<StagedFile>& entries, std::size_t moving);
// I6: after a whole roll-back every entry is staged again.
void check_rolled_back(const std::vector<StagedFile>& entries);
// I7: after the moves every entry is in place, its old file (where it had one) at one name
// of the commit's own; `recovered`: a recovery's entries, which may be `in_place`.
void check_moved(const std::vector<StagedFile>& entries, bool recovered);
// G3: the description a commit of this process writes is a whole one.
void check_description(const GenerationPlan& plan);
// L1 and L2 over the locks this process holds.
void check_held_locks(const std::vector<const HeldLock*>& locks);
// X1: a lock file's name is removed only by a holder that holds it alone.
void check_lock_name_removal(const HeldLock& lock, bool held_alone);

// The checks that look inside a SetTransaction.
struct TransactionInvariants {
  // T1: a replacement just begun holds nothing: no entry, plan, hold or directory.
  static void idle(const SetTransaction& transaction);
  // T2: a commit begins with no hold and no directory of an earlier one.
  static void before_commit(const SetTransaction& transaction);
  // The commit point: I1, I4, I5's order, G1 or G2, and T2's directory open.
  static void at_commit_point(const SetTransaction& transaction);
  // T3: the staging ends with the directory closed.
  static void at_end_of_staging(const SetTransaction& transaction);
};

#endif  // NDEBUG

}  // namespace kitprune

#endif  // KITPRUNE_TRANSACTION_INVARIANTS_H_
