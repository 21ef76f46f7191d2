// Inside the file-set transaction (transaction.h): the record's writer and its one judge,
// and the moves of one entry, forward and back, which the commit and the recovery share.
#ifndef KITPRUNE_TRANSACTION_COMMIT_RECORD_H_
#define KITPRUNE_TRANSACTION_COMMIT_RECORD_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/platform.h"
#include "records/staged_files.h"
#include "transaction/transaction.h"
#include "transaction/transaction_state.h"

namespace kitprune {

// Writes the record of the entries (a new file, mode 0600), flushes and closes it, then
// flushes the directory through directory_fd. 0, or an errno value; on failure no record is
// left.
int write_commit_record(const std::string& path, const std::vector<StagedFile>& entries,
                        const GenerationPlan& generation, int directory_fd);

// Before the commit point: what the commit does with the set's generation (it keeps the
// replaced files where it may, KITPRUNE_UNDO is not 0 and no other user's generation stands)
// and, where it keeps one, the new description's name and text, which the record carries and
// settle_generation writes after the moves, and each entry's kept name. It writes nothing.
// `undo`: the description of an undo, which exchanges the generations.
struct GenerationDescription;
void plan_generation(const std::string& set_path, std::vector<StagedFile>& files,
                     const GenerationDescription* undo, GenerationPlan& plan);

// After the moves: the old generation's files that are still there go, each replaced file
// goes to its generation name where a generation is kept (a rename that replaces nothing),
// and the new description takes its place; each by the identity the record gives.
// Idempotent: the recovery repeats it. "", or why the generation cannot be settled (a name
// taken, no room): then give_up_generation, and the set is completed without one.
std::string settle_generation(const std::vector<StagedFile>& entries, const GenerationPlan& plan);
// Whether the settling frees the old generation's files beside the steps after it (they
// hold a mebibyte or more); the record then goes the same way.
bool frees_beside(const GenerationPlan& plan);
// No generation this time: each kept old file that stands at one of its entry's names (by
// identity) is removed, as the old contents of a replacement without a generation are. False
// where one would not go (an I/O error: the commit leaves its record for the next run).
bool give_up_generation(const std::vector<StagedFile>& entries, const GenerationPlan& plan);

// What the record of a set says, judged once for the recovery and for a look at the set.
struct RecordReading {
  enum class State {
    none,        // no record
    cut_short,   // not finished while it was written: it decided nothing
    finished,    // a whole record that may be obeyed: `entries`
    unreadable,  // cannot be read or understood; `detail`
    untrusted,   // not to be obeyed by this process; `detail`
  } state = State::none;
  std::vector<StagedFile> entries;
  GenerationPlan generation;
  std::string detail;
};
RecordReading judge_record(const std::string& set_path, bool trust_owner);

bool is_new_file(const FileInfo& at, const StagedFile& e);
bool is_old_file(const FileInfo& at, const StagedFile& e);
// Where this process's own moves of an entry put its old file (its staging name after an
// exchange, its set-aside name after a set-aside): that name, or null.
const std::string* old_file_name(const StagedFile& e);

// What stands at one name of a recorded entry (its target, staging or set-aside name), as
// the record knows the files: its old file, its new file, another file, or nothing.
enum class Standing { recorded_old, recorded_new, other, absent, unknown };
Standing standing_at(const std::string& path, const StagedFile& e);
// "recorded old", "recorded new", "other", "absent", "cannot be looked at".
const char* standing_text(Standing standing);
// Whether the entry's new file is at its target (or, for a removal, its old file is gone).
bool moved_into_place(const StagedFile& e);

// Moves the entry one state on towards its place: 0, or the errno value of the move that
// failed (the state then is where the files are). Where the system cannot exchange two
// names, the old file is set aside first.
int move_forward(StagedFile& e);
// Moves it one state back towards `staged`.
int move_back(StagedFile& e);
// Where the files of a recorded entry stand now, as seen from the names: a failure where
// they stand as no state of the entry has them. Every state but one where the
// old file is gone is proven by an identity: a target or staging file that is positively the
// recorded new or old one.
Status observe_entry(StagedFile& e);

}  // namespace kitprune

#endif  // KITPRUNE_TRANSACTION_COMMIT_RECORD_H_
