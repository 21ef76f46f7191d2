// What the file-set transaction keeps for the length of a process: the replacement under
// way. (The set locks are their takers'.) The layer owns it; it is one piece of the process state
// (run/process_state.h), which a reset puts back as a whole.
#ifndef KITPRUNE_TRANSACTION_TRANSACTION_STATE_H_
#define KITPRUNE_TRANSACTION_TRANSACTION_STATE_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/platform.h"

namespace kitprune {

// Where the files of one entry of a replacement stand. A replaced target: `staged` (new file
// at the staging name, old one at the target), `exchanged` (the two names swapped),
// `aside_only` (old file aside, new one still staged), `moved_aside` (old aside, new at the
// target) or `created` (new at the target, there was no old one). A removed target: `staged`
// (old at the target) or `removed` (old aside). A recovery that finds the new file at the
// target sees `in_place`: exchanged or moved aside, the old file is a leftover either way.
enum class EntryState { staged, exchanged, aside_only, moved_aside, created, removed, in_place };

// One file of a replacement of a set, as the commit stages it and its record names it. All
// paths lie in the set's directory. An entry without a staging name removes its target.
struct StagedFile {
  std::string target;   // the set's file
  std::string staging;  // the new file until it moves; the old one after an exchange
  std::string aside;    // the old file's name where the two names cannot be exchanged
  OwnedFd fd;           // the staged file, open from the close of its channel to its flush
  FileInfo new_file;    // device, inode, size and owner of the new file, once flushed
  FileInfo old_file;    // what stood at the target when the commit began
  EntryState state = EntryState::staged;
  // The generation name the old file goes to where the commit keeps a generation ("" where
  // it goes away). An undo's staging name is it (the kept file comes back from there).
  std::string kept;

  bool removal() const { return staging.empty(); }
};

// What a commit does with the set's kept generation (transaction.h, THE GENERATION): the
// files of the old one that go (by identity), and, where it keeps one, the new description,
// which the record carries and the settling writes after the moves.
struct GenerationPlan {
  struct Drop {
    std::string path;
    FileInfo file;
  };
  bool keep = false;
  std::string description;  // its path (keep)
  std::string text;         // its text
  bool fresh = false;       // planned by this process: no earlier try to look for
  // Where root completes another user's record, the description it makes is given to her
  // (the record's owner and group), so that the generation settled is hers.
  bool given = false;
  unsigned owner = 0;
  unsigned group = 0;
  std::vector<Drop> drops;
  std::vector<std::string> notes;  // why no generation is kept
  std::string said;                // what a run says of it: a generation name taken
};

class SetTransaction;  // transaction.h

// What one set lock holds (SetLock, transaction.h, owns it).
struct HeldLock {
  std::string path;
  // The set's directory, held from before the lock was taken: every later call on the set's
  // names works there, even where a link on the way to it is switched to another directory.
  DirectoryHold directory;
  OwnedFd fd;
  bool exclusive = false;
  FileInfo file;
  std::string note;         // a dead run's lock file taken over on the way, to be said once
  bool leave_name = false;  // taken `looking`: its release removes no name
};

struct TransactionState {
  // The replacement under way (transaction.h), or none.
  std::unique_ptr<SetTransaction> under_way;
  bool committed = false;  // a commit passed its point in this process: the new set stands
  std::vector<std::string> run_words;  // of the run whose commit keeps a generation
};

// This process's transaction state (a piece of process_state()).
TransactionState& transaction_state();

}  // namespace kitprune

#endif  // KITPRUNE_TRANSACTION_TRANSACTION_STATE_H_
