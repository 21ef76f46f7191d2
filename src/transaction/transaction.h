// The transaction layer (src/transaction): the replacement of a whole set, its record,
// recovery, the locks, consistent reads. It may use the record layer (to whose channels it
// lends the new files it stages), the platform and the base; it shows nothing but the record
// layer's own messages of a new file that cannot be opened (see below).
//
// The file-set transaction: a set's files are replaced all or nothing, also across a crash,
// and runs keep off each other's sets. A set is named by its path without the extension
// ("out", "data/qv3"); the transaction's own files stand beside it, in its directory:
//
//   .qv3.b01.kitprune-N       the staged new qv3.b01 (N: the first number free, from 1)
//   .qv3.b01.kitprune-N-old   the old qv3.b01, set aside (where two names cannot be exchanged,
//                             and for a file that the new set lacks)
//   .qv3.kitprune-commit      the record of a replacement
//   .qv3.kitprune-lock        the lock file of the set
//   .qv3.b01.kitprune-prev    the kept previous qv3.b01 (THE GENERATION, below)
//   .qv3.kitprune-prev        the description of the kept generation
//   .qv3.kitprune-prev-new    a new description, until the commit moves it into place
//   .qv3.b01.kitprune-prev-old  an undo's set-aside name (where names cannot be exchanged)
//
// THE RECORD. Text lines, each ended by LF:
//
//   kitprune commit 3
//   TARGET <TAB> STAGING <TAB> ASIDE <TAB> DEV INO SIZE OWNER <TAB> OLD DEV INO <TAB> KEPT
//   ...                                                   (one line per file, by TARGET)
//   generation <TAB> DESCRIPTION <TAB> TEXT              (where a generation is kept)
//   drop <TAB> NAME <TAB> DEV INO                         (each file of the old generation)
//   end
//
// TARGET, STAGING and ASIDE are names in the set's directory, hex-coded (a base name may hold
// any byte but NUL). DEV INO SIZE OWNER identify the new file as it was flushed. OLD is 1
// when a file stood at TARGET, with DEV INO of that file, else "0 0 0". An empty STAGING
// removes TARGET: its file goes to ASIDE, then away. A version 1 record ("kitprune commit
// 1") has no OWNER; its new files are the record's owner's; versions 1 and 2 have no KEPT
// and no generation lines. KEPT is the target's generation name where the old file is kept
// ("" where it goes); DESCRIPTION the description's name and TEXT its new text (hex); NAME a
// generation name of the set. A record whose last line is not "end" was cut short while it was
// written and decided nothing. A version 3 record may have no file lines, only drop lines: it
// drops the kept generation alone (kitset undo --forget); any other record without file lines
// is not read.
//
// THE COMMIT (SetTransaction::commit), step by step, and what the next run on the set does
// (recover_file_set, before it reads anything) when the process dies at that step:
//
//   step                                             the process dies here -> the next run
//   1. every staged file given its mode and owner,   no record: removes the staging files;
//      flushed, its identity taken; the old files     the old set stands
//      held so that nobody opens them meanwhile
//   2. the record written and flushed, and then      a record cut short, or none: removes
//      the directory: THE COMMIT POINT               it and the staging files; the old set
//   3. the files moved into place, one by one        the record decides what the files
//      (exchanged with the old ones, or the old       prove (below): the rest of the moves
//      ones set aside first)                          are made; the new set stands
//   4. (a generation kept: the directory flushed)    every target is new: the generation
//      the old generation's files removed, each       settled by the identities and the
//      kept old file renamed to its KEPT name (a      record's text (the same step, after
//      rename that replaces nothing; where it
//      fails, by the files' identities), the
//      new description written and renamed into       a flush), or given up where it
//      place (replacing only an own file); the        cannot be; removes the rest; the new
//      directory flushed; the old contents removed    set (and generation) stand
//   5. the record removed                            removes leftovers of the set
//
// THE FLUSHES of a commit (each an fsync of a file or of the set's directory), in the order
// of the steps above; a flush is never left out to save time:
//
//   case                                  staged  record, then  moves  description  last  total
//                                         files   directory     (4)    (4)          dir
//   in place (.b01 .b02 .b05), kept       3       2             1      1            1     8
//   into a new base (six files), kept     6       2             1      1            1     11
//   no generation kept (KITPRUNE_UNDO=0,  N       2             -      -            1     N + 3
//     or a generation name taken)
//   kitset undo                           -       2             1      1            1     5
//   kitset undo --forget                  -       2             -      -            1     3
//
// The staged files are given their modes first and then flushed, where they hold a mebibyte
// or more at the same time, each on a thread of its own (their waits on the device overlap);
// the record is written only once every flush has returned, and one that failed refuses the
// commit as before. Until the record's flush no state names them, so a power cut at any
// point of step 1 leaves the old set, whatever of them reached the disk.
//
// The old generation's files are removed after the moves' flush (step 4), each by its
// identity, and the last flush of the directory makes their removal durable with the kept
// names and the description. Where they hold a mebibyte or more, each is opened before its
// name goes and closed by a thread of its own: the unlink then only removes the name, and
// freeing the blocks (milliseconds for a large file, and a write to the device for each on a
// file system that discards what it frees) goes on beside the description's write and the
// last flushes; the commit waits for it before it returns. The names and every flush stay as
// they were, in the same order, so a power cut finds the same states: a name's removal is
// durable with the directory's flush, a file without a name is the file system's to free
// whether or not its blocks were freed before the cut (as in the middle of a slow unlink).
//
// THE CALLING SEQUENCE of a run that replaces a set: take_file_set (the lock, and what an
// earlier run left completed), begin_set_transaction (the one call that begins the
// SetTransaction under way in the process: the run's, or a kitset verb's), the new files
// staged by it and filled through record channels (open_staged_set_file and its kin below:
// the transaction makes each staging file and lends its descriptor to the channel, whose
// close gives it back; stage_removal for a file the new set lacks), then its commit, which
// ends the staging however it returns and calls nothing of the record layer's state; its
// discard instead gives the replacement up. The object owns what it stages (the staged
// files and their descriptors while no channel has them; during the commit the directory's
// and the holds on the old files), and what is still staged when it ends is closed and
// removed. A thrown end at the commit point leaves the staging to the end of the process
// (discard_set_transaction), every descriptor of the commit closed on the way out. The locks
// go with their owner (SetLocks), at the end of the process. The states of an entry, of the
// replacement, of the generation and of a lock, each transition with the function that makes
// it, are in THE STATES below.
//
// A whole record decides only what the files prove, each by an identity it gives. Every
// entry is looked at before anything moves: each target, and where it is not the new file
// its staging file, must stand as some state of the replacement has them (a target that is
// the recorded new file; else a staging file that is, with the recorded old file or nothing
// at the target). Then the rest of the moves are made. "The set is as it was" (the record
// removed with the staging files) needs every target to be positively its recorded old file,
// or absent where none was recorded, and a new file gone: a replacement given up before its
// first move. Where the files fit neither (the set was copied, cp -a, or restored: every
// inode is another), nothing is touched, no record, staging or set-aside file removed: the
// run fails saying that the set's files are not the ones its record names, and kitset check
// shows what stands at each name. (A size and checksum of each new file in the record could
// decide a copy too, but would have each new file read back whole before the commit point,
// a pass over the output that the copies inside the kernel never make; not done.)
//
// Every failure before the commit point leaves the old set and no staging file. A move that
// fails after it is rolled back, last first, the moves back flushed, and the record removed
// and flushed: the old set stands and the run fails (a power cut that kept the record's
// removal without every move back would leave a mix that no record names). Only where the roll-back
// fails as well does the record stay: the run fails saying so, and the next run (or kitset recover)
// completes the new set. After the moves, a failure to flush or to remove is a warning: the new set
// stands.
//
// THE GENERATION (generation.h). A commit that replaces files of a set keeps the old ones as
// the set's previous generation: moved, never copied, to their generation names, with a
// description (format version, time, user, the program and its words, and for each file
// the identity and size of the one replaced and of the one written, or that there was
// none). At step 1 the commit judges what stands at the generation names (the kept names,
// the description and its temporary name): anything there that is not this user's regular
// file (another user's file, a directory, a FIFO, a symbolic link) means that no generation
// is kept this time, said in one line naming it; of another user's generation nothing is
// touched, of this user's the regular files are dropped. Else every file of the old
// generation is to be dropped (the record's drop lines), and, where KITPRUNE_UNDO is not 0
// and every file to be kept is this user's, private and of one link, the record carries the
// new description's text, which step 4 writes (at its temporary name, flushed, then renamed
// into place): a file made before the record's flush could lose its name to a power cut
// while the record kept its own. So the old generation goes only after the commit point,
// within the recorded replacement: a crash leaves the old set with the old generation, or, once the
// next run or kitset recover has settled step 4, the new set with the new generation. A new
// description that no record names (this user's file at the temporary name) is a leftover; the
// generation's own names are never leftovers, and neither recovery nor the clearing of leftovers
// removes them but by a record's drop line (by identity). An undo (undo_file_set) is such a commit
// whose entries exchange each set file with its kept file (STAGING is the KEPT name; a file the
// last replacement made goes to its KEPT name as a removal), and whose description is the old one
// with its two sides swapped. A generation is used (undone) only where its description and files
// belong to this process's user, cannot be written by group or others, have one link, and are the
// files the description names; and only where the set's files are the ones it says were
// written (identity and size).
// A record never waits on the generation. Where step 4 cannot be made (a name taken since,
// no room for the description, a flush that fails), the generation is given up: the kept
// old files go by their identities, once the moves are flushed, and the commit ends as it
// would without one (its record removed); a recovery does the same and completes the set.
// Only where the moves cannot be flushed or an old file of the run's own would not go (an
// I/O error) does the record stay: the next run settles the generation or gives it up, and
// refuses nothing for it. A
// run that writes drops the generation first (make_room_for) where the free space is less
// than what its commit writes (in place ".b01", ".b02" and ".b05"); a run that writes
// nothing never drops it; a staged file's write that still finds the file system full
// drops it then (drop_for_room, once a run, before the commit point) and is tried once more.
// No scratch or temporary name of a run may have the form of a
// hidden name of any set (staging, set-aside, record, lock, kept, description).
// kitset undo --forget (forget_generation) drops
// it in one recorded step: a record of drop lines alone, naming every file at a generation
// name (the description first), written and flushed with the directory before the first
// file goes; then the files go by identity, the directory is flushed, and the record goes.
// Killed before the record's flush, the generation is whole; after it, the next run, kitset
// recover or undo finishes the drop (a file that will not go then is a warning: with the
// description gone first, what stays is no generation, and the set is not held up for it).
//
// THE LOCK (lock_file_set). A run holds its output set's lock exclusively and a different
// principal set's shared, from before it reads them until the process ends. To take it: open
// the lock file (made if missing), flock it without waiting, then check that the name still
// leads to the file locked; if not, start again. To release it: a holder that can hold it
// exclusively (a shared holder asks without waiting) removes the name while it holds the lock,
// then closes. No other process ever removes a lock file; root taking over a dead run's lock
// file of another user (below) moves it by an exchange. Exclusion holds under every order
// of the calls of any number of runs:
// X1. Only a holder of an exclusive flock on the file at the name removes the name, and only
//     that file's name: so while a run holds the flock on the file at the name, the name keeps
//     leading to that file (nobody else removes it, and a name that exists is not made anew).
// X2. A run that holds a flock on the file at the name, checked after the flock, excludes
//     every other run that checks after its own flock: both flocks are on one file, and two
//     conflicting flocks on one file are never held at once.
// X3. A run that locked a file whose name was removed before its check (its holder ended
//     meanwhile) sees that at the check, and starts again on whatever the name leads to now.
// X4. A run that made the lock file and then failed to lock it does not remove it: the run
//     that holds it may have opened it first, and a third run would make a new file and run
//     beside the holder.
// X5. A shared holder that cannot become exclusive at its end leaves the file: another holder
//     remains, and the last one removes it.
// X6. A takeover (below) never removes the name: it exchanges it, in one atomic call, with
//     a lock file of its own that it already holds exclusively, and only while it holds the
//     exclusive flock on the file at the name. The name leads at every instant to a file
//     whose flock is held (hers, by the takeover, or the takeover's own), so no run gets in
//     between; a run that had opened her file sees at its check that it is gone. Where the
//     exchange brought out another file than hers (she removed hers and another run made
//     one meanwhile), the two are exchanged back at once and the takeover starts again.
// The lock file must be a regular file. In a directory with the sticky bit, one of another
// user (not root, not this process's user) keeps nobody out: its owner may remove it while
// it is held. (Where others may write a directory without the sticky bit they can replace
// the set itself; no lock helps there.) Root takes such a file over, where no run holds it,
// without ever making it its own: a file of hers may have other names (a record, a kept
// file), and an owner changed would hand her a file of root's. It flocks her file
// exclusively without waiting (where that fails, a run holds it: refused, naming the
// holder), makes a lock file of its own at a private name (".qv3.kitprune-lock-take-N",
// O_EXCL) and flocks it, exchanges the two names, removes her file by the private name, and
// starts again on its own file; it says so. Any other run is refused such a file (a
// directory's owner could remove it only by its name, which its owner may meanwhile have
// given to another run's new lock file). No run changes the owner or mode of a file it did
// not make: the platform refuses it. A lock file that cannot be opened in a directory
// that is there (it came and went under every try) is a refusal too. Only where no lock
// file can be made (a directory that is missing, or cannot be written) is the set read
// without a lock: its files are then opened all at one instant (pin_file_set), so that a
// run reads one version of the set or none.
// A principal set whose files are symbolic links is the set they lead to (all six into one
// directory under one base name, or the run refuses): that set's lock is taken, its record
// looked for, and its files opened where they are, under the names the run reads them by.
//
// TRUST (recover_file_set). A record is an instruction to rename and remove files, so it is
// obeyed only when it is a regular file of one link, not writable by group or others, and
// owned by this process's user (root may trust another owner, kitset recover --trust-owner);
// when every name in it is one of its set's own: the six targets, their staging and
// set-aside names, in the set's directory (no NUL, no "/"); and when every staging file it
// names belongs to the record's owner (or, in a record of root's, to the owner it gives the
// new file: only root can give a file to the owner of the file it replaces). A record of
// another user that root trusts completes only what its owner could have done herself: she
// may write the set's directory (as its owner, or as group and others alike: her groups are
// not known), and every file at a name the record gives is absent or hers: its targets,
// staging, set-aside and kept names, the drop lines' names, and the description and its
// staging name where it keeps a generation. So no sticky bit stands against her either, and
// her record can neither drop nor replace a file of anyone else (root's generation among
// them); it is refused, naming the file. The generation it settles is hers: her old files
// keep their owner as they move to their kept names, and the one file root makes for her,
// the description (new, O_EXCL), is given to her before it is written; no file that was
// another's changes owner. A refusal of another user's record advises --trust-owner only
// where it would be honoured. Every move checks both identities. Anything else is not
// obeyed, and nothing is touched.
//
// THE STATES, and the function that makes each transition.
//
// A commit entry (StagedFile::state, transaction_state.h): where its files stand. An undo's
// staging name is the kept name; for a file the last replacement made, its set-aside name is.
//
//   state        target   staging  aside   entries of the kind
//   staged       old|-    new      -       every kind (a removal: the old file at its target)
//   exchanged    new      old      -       a replacement with an old file
//   aside_only   -        new      old     a replacement with an old file
//   moved_aside  new      -        old     a replacement with an old file
//   created      new      -        -       a replacement without an old file
//   removed      -        -        old     a removal (it always has an old file)
//   in_place     new      old at staging or aside (not looked at): only a recovery sees it
//
//   staged      -> exchanged     move_forward: exchange(staging, target)
//   staged      -> aside_only    move_forward: rename(target, aside), the exchange refused
//   aside_only  -> moved_aside   move_forward: rename(staging, target)
//   staged      -> created       move_forward: rename(staging, target), no old file
//   staged      -> removed       move_forward: rename(target, aside), a removal
//   exchanged   -> staged        move_back: exchange(staging, target)
//   moved_aside -> aside_only    move_back: rename(target, staging)
//   aside_only  -> staged        move_back: rename(aside, target)
//   created     -> staged        move_back: rename(target, staging)
//   removed     -> staged        move_back: rename(aside, target)
//   (as read)   -> staged, aside_only, created, removed or in_place
//                                observe_entry: a recovery's entry, from where its files stand
// A move that fails leaves the state as it was. The commit moves entries forward in
// replace_set, one at a time in the record's order, and back in roll_back (after_failed_move),
// last first; a recovery moves them forward in complete_entries and never back.
//
// The replacement under way (SetTransaction):
//
//   none        -> begun         begin_set_transaction (the one way in)
//   begun       -> staging       stage_new_file (a staging file made and lent to a record
//                                channel), or stage_removal, or exchange_with_kept (an undo)
//   staging     -> gathered      commit: gather_entries (the files given back, by target)
//   gathered    -> looked        replace_set: look_at_targets (old identities, holds_ taken)
//   looked      -> durable       make_staged_files_durable (modes, flushes, identities)
//   durable     -> planned       plan_generation (generation_: drops, kept names, the text)
//   planned     -> at the point  replace_set: open_directory_of (directory_), at_commit_point
//   at the point-> committed     write_commit_record (flushed with the directory), then
//                                committed set in the transaction state: THE COMMIT POINT
//   committed   -> moved         replace_set: move_forward for each entry
//   committed   -> rolled back   after_failed_move: roll_back, the directory flushed, the
//                                record removed (refused; the old set stands)
//   committed   -> left          after_failed_move where the roll-back fails (unfinished)
//   moved       -> settled       settle_and_remove: settle_generation, or give_up_generation
//   settled     -> done          remove_old_contents (the directory flushed, the old contents
//                                and the record removed)
//   any of them -> begun         end_staging (commit's end: discard where refused), discard,
//                                discard_set_transaction
//
// The kept generation (GenerationReading::State: none, sound, damaged, foreign), as a commit
// and a recovery change it after the moves; the same steps repeated settle it again:
//
//   any not foreign -> planned   plan_generation: nothing written, all in the record
//   old generation  -> none      settle_generation: each drop removed by its identity
//   none            -> damaged   settle_generation: keep_old_file, each old file to its KEPT
//                                name (kept files, no description)
//   damaged         -> sound     settle_generation: put_description (-new written, flushed,
//                                renamed into place): the new generation
//   kept files      -> none      give_up_generation (a step of settling that failed)
//   sound|damaged   -> none      drop_generation (make_room_for, drop_for_room), or
//                                forget_generation (recorded drops, the description first)
//   foreign         -> foreign   nothing touches another user's generation
//
// A set lock (a SetLock, its HeldLock one of its owner's SetLocks):
//
//   not held        -> held      lock_file_set: open_lock, flock, still_named (shared or
//                                exclusive; a look only on a lock file that stands)
//   hers, not held  -> own       take_over (root): make_own_lock, swap_in_own_lock
//   shared          -> exclusive SetLocks::make_exclusive (finish_earlier_work, a recovery)
//   exclusive       -> shared    SetLocks::make_shared
//   held            -> released  SetLock::release, or its owner's end (the name removed by
//                                a holder alone: let_go_of_the_file)
//
// THE INVARIANTS, each checked where its state changes by the checks of invariants.h (in the
// builds without NDEBUG; the sanitized and developer builds have them).
//   I1. Every entry has a target; a replacement's target, staging and set-aside names are
//       three names, a removal's set-aside name is not its target, a kept name is not the
//       target. (check_entry: on every move and observation, at the commit point.)
//   I2. An entry is only in a state that its kind has (the table above): exchanged,
//       aside_only, moved_aside and in_place need a replacement with an old file, created one
//       without, removed a removal. (check_entry, as I1.)
//   I3. move_forward and move_back make only the steps of the table, or none; in_place is
//       never moved. (EntryMoveCheck around move_forward, move_back and observe_entry.)
//   I4. At the commit point every entry is staged and durable: its descriptor closed, its
//       new file's identity taken (the record names it), a removal's old file there.
//       (TransactionInvariants::at_commit_point, in replace_set before the record.)
//   I5. The entries stand in the record's order, by target, each target once, and move in
//       it: while one moves, those before it are in place and those after it staged; so a
//       roll-back, last first, undoes them in reverse. (check_moves_in_order, before each
//       move in replace_set, and at the commit point.)
//   I6. After a failed move the record goes only with every entry staged again.
//       (check_rolled_back in after_failed_move.)
//   I7. Once the moves are made every entry is in place: a replacement with an old file
//       exchanged or moved aside (for a recovery also in_place), one without created, a
//       removal removed; every old file the commit moved has one name of its own
//       (old_file_name). (check_moved in settle_and_remove, and in finish_recorded.)
//   G1. A commit of new files names a kept name exactly for the entries with an old file,
//       and only where it keeps a generation, whose description has its name and text.
//       (at_commit_point.)
//   G2. An undo keeps a generation and drops nothing; each entry's kept name is its staging
//       name (the kept file comes back) or, for a removal, its set-aside name.
//       (at_commit_point.)
//   G3. The description a commit of this process writes reads back as a whole description.
//       (check_description in put_description.)
//   T1. A replacement just begun holds nothing of an earlier one: no entry, plan, hold or
//       directory. (TransactionInvariants::idle in begin_set_transaction.)
//   T2. The holds on the old files and the directory's descriptor live within one commit:
//       none at its start, the directory open at its point. (before_commit in commit,
//       at_commit_point.)
//   T3. The staging ends with the directory's descriptor closed. (at_end_of_staging.)
//   L1. A held lock has its descriptor open, its file (as the descriptor showed it) a regular
//       file, and a lock file's name. (check_held_locks in lock_file_set,
//       SetLocks::make_exclusive, SetLocks::make_shared.)
//   L2. An owner holds one lock per lock file: no two of its locks share a name or a file.
//       (check_held_locks, as L1.)
//   X1-X6, the exclusion rules (THE LOCK): X1 is checked where a lock file's name is removed
//       (check_lock_name_removal in let_go_of_the_file: by a holder alone, its descriptor
//       open, not a look's); X2's own half is L1 at the taking. X3 to X6 are orders of calls
//       whose breach only another process would show; they are argued there, not checked.
//
// This module shows nothing and never ends the process: its results carry the reasons, and
// the callers (the run, kitset) show them and stop. (The staged opens on record channels
// show and do what the record layer's opens do, whose checks and messages they are.)
#ifndef KITPRUNE_TRANSACTION_TRANSACTION_H_
#define KITPRUNE_TRANSACTION_TRANSACTION_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/platform.h"
#include "records/record_file.h"
#include "records/staged_files.h"
#include "transaction/transaction_state.h"

namespace kitprune {

// ---- The hidden names of a set.

std::string commit_record_path(const std::string& set_path);
std::string lock_file_path(const std::string& set_path);
// The hidden files of the set (staging, set-aside, the record) in its directory, as paths.
std::vector<std::string> hidden_files_of(const std::string& set_path, int* error);
// The staging name beside a target, staging_path_for, is the record layer's
// (records/staged_files.h): a new file it replaces at once by itself is made there too.

// ---- A failure of the transaction: one value for both lines a failed run shows.

// What the transaction was doing to a file when it failed.
enum class FailedAction {
  replace,         // "EIO: replacing out.b01"
  write,           // "EIO: writing out.b01"
  open_directory,  // "EIO: opening the directory of out.b01"
  set_aside,       // no free hidden name to set the file aside
  hold,            // another process has the old file open
  stage,           // no staged new file for the target
  undo,            // the set's kept generation cannot be exchanged with it (`why`)
};

// The errno value (0 where no system call failed: `why` then says what did), the file and
// the action. It renders the message that ends the run on standard output and the reason
// line on standard error; a replacement left to the next run says so in both.
struct Failure {
  FailedAction action = FailedAction::replace;
  std::string file;
  int error = 0;
  std::string why;                // the reason's text in place of the errno's, where given
  bool left_to_next_run = false;  // committed, neither moved through nor back

  std::string message() const;  // "Input/output error: replacing out.b01"
  std::string reason() const;   // "out.b01: Input/output error"
};

// A failure told in one line, for a warning or a refusal's detail, is failed_on
// (platform/failure.h): "Input/output error: removing out.b01".

struct CommitResult {
  enum class Outcome {
    done,       // the new set stands (`warnings` may say what was left to a later run)
    refused,    // the old set stands, nothing of the commit is left; `failure` says why
    unfinished  // committed, and neither moved through nor back: the next run completes it
  } outcome = Outcome::done;
  Failure failure;  // of a commit that is not done
  std::vector<std::string> warnings;
  std::vector<std::string> leftovers;  // staging files that would not go (to try again later)
};

// ---- The replacement of a set, as an object. While it is under way it stages every new
// file of the output set at a staging file beside its target, which it makes and lends to a
// record channel to be filled (LentFile, records/record_file.h); the channel's close gives
// it back, and the commit moves them all into place together. The object owns what it
// stages: the staged files and their descriptors, and during the commit the directory's and
// the holds on the old files. Whatever is still staged when it ends (discard, or its
// destruction) is closed and removed.
struct GenerationDescription;  // generation.h

class SetTransaction {
 public:
  SetTransaction() = default;
  SetTransaction(const SetTransaction&) = delete;
  SetTransaction& operator=(const SetTransaction&) = delete;
  // A close may end the process by an exception (a test double's power cut): it passes.
  ~SetTransaction();

  // The target goes with the commit, in the same recorded replacement (a new set without
  // that file). A target that is not there has nothing to remove.
  void stage_removal(const std::string& target);
  // Makes a new, empty, private file at a staging name beside `target`, to be lent to a
  // channel (*file; one staged before for the target is removed). 0, or the errno value of
  // the create (nothing staged then).
  int stage_new_file(const std::string& target, std::shared_ptr<LentFile>* file);
  // The file staged for `target` (given back by its channel, or still out on one), or null.
  std::shared_ptr<LentFile> staged_file_of(const std::string& target) const;
  // Whether it still stages: neither its commit nor a discard has ended the staging.
  bool staging() const { return staging_; }
  // Moves every staged file into place, all or nothing, also across a crash (see above), and
  // ends the staging however it returns. `at_commit_point` runs after everything that can
  // fail is done and just before the record is written (the run flushes its console there,
  // and holds interrupts from then on); it may end the process, which discards the staging.
  // set_path: the set as it reaches the file system.
  CommitResult commit(const std::string& set_path, const std::function<void()>& at_commit_point);
  // Ends the staging: every staging file is closed and removed, the record layer's held ones
  // too. Gives the names that would not go.
  std::vector<std::string> discard();
  // An undo instead of new files (undo_file_set, generation.h): the entries exchange the set's
  // files with the kept ones (each entry's staging name, or for a removal its set-aside
  // name, is its kept name), and `undo` becomes the new description; it must outlive the
  // commit.
  void exchange_with_kept(std::vector<StagedFile> entries, const GenerationDescription& undo);

 private:
  // Holds of the old files: while one is held, no other process opens it.
  class Holds {
   public:
    Holds() = default;
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;
    ~Holds() { release(); }
    void add(int handle) { handles_.push_back(handle); }
    bool empty() const { return handles_.empty(); }
    void release();

   private:
    std::vector<int> handles_;
  };

  CommitResult replace_set(const std::string& set_path,
                           const std::function<void()>& at_commit_point);
  CommitResult settle_and_remove(const std::string& set_path, const std::string& record);
  CommitResult look_at_targets();
  CommitResult after_failed_move(std::size_t failed, int error, const std::string& record);
  void remove_old_contents(const std::string& record, bool kept, CommitResult& result);
  void end_staging(CommitResult& result);
  std::vector<std::string> discard_entries();
  friend struct TransactionInvariants;  // invariants.h

  // The new files staged, in the order they were made (taken at the commit).
  std::vector<std::shared_ptr<LentFile>> new_files_;
  bool staging_ = true;
  // The new files taken at the commit and the removals, by target.
  std::vector<StagedFile> files_;
  OwnedFd directory_;  // the set's directory, from before the commit point to the commit's end
  Holds holds_;        // the old files, from the look at the targets to the end of the commit
  GenerationPlan generation_;                    // what becomes of the kept generation
  const GenerationDescription* undo_ = nullptr;  // an undo's new description
};

// The one replacement under way in the process (a piece of the process state, which a reset
// makes new). begin_set_transaction, the one way to begin one, gives up the one under way and
// begins a new one. staging_active: whether the one under way still stages.
SetTransaction& begin_set_transaction();
bool staging_active();
// Whether a commit passed its point in this process: the new set stands.
bool output_committed();
// Ends the replacement under way, if any (discard); the end of the process and its reset.
std::vector<std::string> discard_set_transaction();

// ---- The staged new files on record channels (staged_output.cc). Each opens as the record
// layer opens a new file (the same checks, messages and calls), but its file is the
// transaction's staging file, lent to the channel.

// open_set_file(base_name, extension, channel, record_length, Opening::new_file), staged.
bool open_staged_set_file(SetTransaction& transaction, std::string_view base_name,
                          std::string_view extension, int channel, int record_length);
// open_record_file(name, channel, record_length, Opening::new_file), staged.
bool open_staged_record_file(SetTransaction& transaction, std::string_view name, int channel,
                             int record_length);
// open_set_file(..., Opening::existing), where a file is staged for the name: it is read.
bool open_set_file_staged_or_not(const SetTransaction& transaction, std::string_view base_name,
                                 std::string_view extension, int channel, int record_length);
// The channel's next temporary copy (the channel closed first) is made as the staged file of
// `target` (a run's last removal writes its copies into the new set): false, with nothing
// shown, where no staging file can be made (a scratch file serves instead).
bool open_staged_copy(SetTransaction& transaction, int channel, const std::string& target,
                      int record_length);
// The scratch copy on `scratch`, where it is the staged file of the set file of the base
// name and extension, is given back to the transaction (give_back_scratch_copy).
StageResult stage_scratch_copy(const SetTransaction& transaction, int scratch,
                               std::string_view base_name, std::string_view extension);

// ---- Recovery: what a run that died left of a replacement.

struct Recovery {
  enum class Outcome {
    nothing,          // no record: nothing was left unfinished
    completed,        // the new set was moved into place
    undone,           // the record never decided anything: the old set stands, the record is gone
    cannot_complete,  // a record stands and is left as it was; `detail` says why
    untrusted,        // a record this process must not obey: nothing touched; `detail` says why
    in_use,           // a record stands, but another run holds the set too; `detail` says so
  };
  Outcome outcome = Outcome::nothing;
  std::string detail;
  bool forgot = false;  // completed: the record only dropped the kept generation (a forget)
  std::vector<std::string> removed;  // leftover hidden files of the set that were removed
  // Leftovers that could not be looked for or removed, and a dead run's lock file taken over.
  std::vector<std::string> warnings;
};

// Completes the replacement recorded for the set, if any, then removes the hidden files of
// the set that no record needs. REQUIRES: the caller holds the set's exclusive lock (or knows
// that no run is using the set). trust_owner: obey a record of another user (root's choice).
Recovery recover_file_set(const std::string& set_path, bool trust_owner = false);

// The one way to look at earlier work before a set is used: with the set's lock held (one of
// `locks`), completes what an earlier run left unfinished (taking a shared lock exclusively
// for that moment, where a record stands); without it (null), a record that stands cannot be
// completed (`cannot_complete`) and nothing is touched.
class SetLocks;
Recovery finish_earlier_work(const std::string& set_path, SetLocks* locks,
                             bool trust_owner = false);

// A finding of a look at the set that changes nothing.
struct Unfinished {
  // entry: what stands at the names of one entry of a record (after its `unfinished`).
  enum class Kind { unfinished, cut_short, not_obeyed, entry, leftover, trouble } kind;
  std::string file;  // the hidden file it is about (an entry: its target)
  std::string text;  // one line
};
std::vector<Unfinished> unfinished_work_of(const std::string& set_path);

// What the record that stands beside the set would leave, for a look that changes nothing
// (kitset undo --show): whether it is completed or removed by the next run or kitset recover,
// and the generation that then stands.
struct StandingRecord {
  enum class State {
    none,       // no record
    given_up,   // it decided nothing: it goes, and the set and generation stand as they are
    completes,  // the next run or kitset recover completes it
    stuck,      // it cannot be obeyed or completed by this user; `detail` says why
  } state = State::none;
  std::string path;         // the record
  std::string detail;       // why it is stuck
  bool forget = false;      // it drops the kept generation alone (kitset undo --forget)
  bool keeps = false;       // a new generation stands once it is completed:
  std::string description;  // the text of its description
};
StandingRecord standing_record_of(const std::string& set_path);

// The hidden names that the record beside the set gives (each entry's staging and set-aside
// names), and what becomes of the files at them, for a look that changes nothing (kitset
// check). The record is read as its owner reads it: what it needs does not depend on who
// looks (a record of another user is still read, never obeyed here).
struct RecordedNames {
  enum class Use {
    none,       // no record, or one cut short: it names nothing that is needed
    given_up,   // given up before anything moved: the old set stands
    completes,  // the files stand as the record has them: recovery completes it
    stuck,      // the files stand as no state of the record has them
    unknown,    // a record that cannot be read or is not obeyed: its names are unknown
  } use = Use::none;
  std::vector<std::string> named;
};
RecordedNames recorded_names_of(const std::string& set_path);

// ---- Locks.

// `looking`: shared, for a reader that must leave no trace in the set's directory (kitset's
// plan): only a lock file that stands is locked, never made, taken over or removed; where
// none stands (no run holds the set) or only root would take one over, the set is not taken
// (not_taken: it is read opened all at once, as where no lock file can be made).
enum class SetLockMode { shared, exclusive, looking };

enum class SetLockResult {
  held,       // the caller holds the set's lock (perhaps already, under another name)
  not_taken,  // no lock file can be made there (a directory that is missing or read-only)
  in_use,     // another run holds it, or it cannot be told: the status says which
};
struct SetLockTaken {
  SetLockResult result = SetLockResult::not_taken;
  Status status;  // why the lock is in use
};

// One set lock, owned by whoever took it: it is released when its owner ends it, the last
// holder removing the lock file. Move-only.
class SetLock {
 public:
  SetLock() = default;
  explicit SetLock(HeldLock lock) : lock_(std::make_unique<HeldLock>(std::move(lock))) {}
  SetLock(SetLock&&) noexcept = default;
  SetLock& operator=(SetLock&& other) noexcept;
  SetLock(const SetLock&) = delete;
  SetLock& operator=(const SetLock&) = delete;
  ~SetLock() { release(); }

  bool held() const { return lock_ != nullptr; }
  // Releases it now (nothing where none is held): the lock's note not yet taken, and a
  // warning where the lock file stays. The directory held for the set goes last.
  std::vector<std::string> release();

 private:
  friend class SetLocks;
  // The release but for the directory held for the set, which stays with the lock until it
  // ends: the caller lets every lock's file go first.
  std::vector<std::string> let_go_of_the_file();

  std::unique_ptr<HeldLock> lock_;
};

// The set locks one owner holds (a run: its output set's, and a different principal set's),
// in the order they were taken; they go, in that order, when the owner ends or releases them.
class SetLocks {
 public:
  SetLocks() = default;
  SetLocks(const SetLocks&) = delete;
  SetLocks& operator=(const SetLocks&) = delete;
  ~SetLocks() { release(); }

  void add(SetLock lock) { locks_.push_back(std::move(lock)); }
  // Whether one of them is the lock of the set (under any of its names), and exclusively.
  bool holds(const std::string& set_path);
  bool holds_exclusively(const std::string& set_path);
  // Turns a shared lock of the set into an exclusive one for a moment, and back. False when
  // another run holds it too; then the lock may be lost.
  bool make_exclusive(const std::string& set_path);
  void make_shared(const std::string& set_path);
  // What taking the set's lock did on the way that a run says on standard error (a dead
  // run's lock file taken over), once; "" for nothing. What is not taken is said by release.
  std::string take_note(const std::string& set_path);
  // Releases every lock, the last holder of each removing its lock file; the directories
  // held for the sets go after all the files. Gives a warning for each lock file that stays.
  std::vector<std::string> release();

 private:
  friend SetLockTaken lock_file_set(const std::string&, SetLockMode, SetLocks&);
  HeldLock* lock_of(const std::string& set_path);
  // Each lock held, in the order taken (for the checks of what holds of them).
  std::vector<const HeldLock*> held_locks() const;

  std::vector<SetLock> locks_;
};

// Takes the set's lock into `locks`; where one of them is the set's lock already, nothing
// more is taken.
SetLockTaken lock_file_set(const std::string& set_path, SetLockMode mode, SetLocks& locks);

// Takes the set's lock and, holding it, completes what an earlier run left unfinished.
struct SetTaking {
  SetLockResult lock = SetLockResult::not_taken;
  Status status;  // why the lock is in use
  Recovery recovery;
};
SetTaking take_file_set(const std::string& set_path, SetLockMode mode, SetLocks& locks,
                        bool trust_owner = false);

// ---- Sets read without a lock.

enum class PinResult {
  pinned,       // every file opened, or known to be missing, at one instant
  record_left,  // a record of an unfinished replacement stands beside the set
  changing,     // the set changed under every try
};
// Opens every file of the set (the paths) for reading, then checks that no record of a
// replacement is there and that each name still leads to the file opened; tries a few times,
// waiting a little longer each time, while a replacement is under way. `names`, where given
// (one for each path), are the names the run opens the files by, when these are not the paths
// (a set read through symbolic links); an empty path stands for a member that is missing.
PinResult pin_file_set(const std::string& set_path, const std::vector<std::string>& paths,
                       const std::vector<std::string>& names = {});
// What it found is handed to the record layer, which opens each file from there
// (take_pinned_file, release_pinned_files in records/staged_files.h).

}  // namespace kitprune

#endif  // KITPRUNE_TRANSACTION_TRANSACTION_H_
