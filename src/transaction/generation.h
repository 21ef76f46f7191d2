// The set's kept previous generation: what a replacement of the set's files keeps of the
// files it replaced, so that `kitset undo` can put them back (the protocol is in
// transaction.h, THE GENERATION). This part of the layer names the generation's files,
// writes and reads its description and judges whether a generation may be used.
#ifndef KITPRUNE_TRANSACTION_GENERATION_H_
#define KITPRUNE_TRANSACTION_GENERATION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/platform.h"
#include "transaction/transaction.h"

namespace kitprune {

// ".qv3.b01.kitprune-prev": the kept file of a member.
std::string generation_file_path(const std::string& set_path, std::string_view extension);
// ".qv3.kitprune-prev": the description of the generation.
std::string generation_description_path(const std::string& set_path);
// ".qv3.kitprune-prev-new": the new description until the commit moves it into place.
std::string generation_staging_path(const std::string& set_path);

// One member that the replacement touched: the file it replaced (kept at its generation
// name; missing where none stood) and the file it wrote (at the set's name; missing where
// the new set lacks the member). Only device, inode and size count.
struct KeptMember {
  std::string extension;
  FileInfo before;
  FileInfo after;
};

// What the description says: who replaced the set when, with which words, and the members.
// `undone`: the replacement was undone since (the kept files are then those it wrote, and
// `before` and `after` are swapped): a further undo redoes it.
struct GenerationDescription {
  std::int64_t time = 0;  // seconds since 1970 (UTC)
  unsigned user = 0;
  std::string user_name;
  std::vector<std::string> words;  // the program's name and its words
  bool undone = false;
  std::int64_t undone_time = 0;
  unsigned undone_user = 0;
  std::string undone_user_name;
  std::vector<KeptMember> members;  // b01 first
};

std::string generation_text(const GenerationDescription& description);
// A failure, said in words of no file, for a text that is not a whole description.
Status parse_generation(std::string_view text, GenerationDescription* description);

// "kitprune qv3 qv3 EDITOR (root, 2026-12-25 22:10 UTC)"
std::string run_summary(const GenerationDescription& description);
// The user's name as the description gives it, or as the system names the user now (a run
// leaves it out: the look-up costs it a dozen system calls), or "user N".
std::string user_shown(unsigned user, const std::string& stored);
// "2026-12-25 22:10 UTC"
std::string utc_text(std::int64_t seconds);

// A generation as it stands beside the set.
struct GenerationReading {
  enum class State {
    none,     // no file at any generation name
    sound,    // may be used: `description`
    damaged,  // this user's files, but not a whole generation; `detail`
    foreign,  // a file of another user at a generation name; `detail`. Never touched.
  } state = State::none;
  GenerationDescription description;
  std::string detail;
  std::vector<std::string> files;  // the paths at generation names that are there
  std::vector<FileInfo> infos;     // what stands at each (not followed)
};
// A generation is used only where its description and its files belong to this process's
// user, cannot be written by others, have one link, and are the files the description names.
GenerationReading judge_generation(const std::string& set_path);
// The same, for the files of `user` (this process's user, looked up once by the caller).
GenerationReading judge_generation(const std::string& set_path, unsigned user);

// Why the set's files are not the ones the description's replacement wrote (the first that
// differs), or "".
std::string changed_since(const std::string& set_path, const GenerationDescription& description);

// The words of the run whose commit keeps a generation (the program first); kitprune and
// kitset set them before they commit.
void set_run_words(std::vector<std::string> words);
const std::vector<std::string>& run_words();

// Whether a commit keeps a generation: not where KITPRUNE_UNDO=0 is in the environment.
bool generation_wanted();

// Removes this user's files at the generation names (the description first); a failure where a
// file stays. A generation with another user's file is left whole (EPERM).
Status drop_generation(const std::string& set_path);

// Drops the kept generation in one recorded step (kitset undo --forget): a record whose drop
// lines name every file at the generation names (the description first) is written and
// flushed, then the files go and the record with them, so that after a kill at any instant
// the next run or kitset recover finds the generation whole or finishes the drop. `*kept`:
// whether there was anything to drop. Refused, nothing touched, where a file of another
// user stands at a generation name. REQUIRES the set's exclusive lock and no record left.
CommitResult forget_generation(const std::string& set_path,
                               const std::function<void()>& at_commit_point, bool* kept);

// A run needs no more free space than its new files beside the old ones: where a kept
// generation stands and the directory's file system has less room than `bound` bytes, the
// generation is dropped first. Gives the line for standard error, or "".
std::string make_room_for(const std::string& set_path, std::uint64_t bound);
// Drops the set's kept generation (this user's, sound or not) for a write that found the
// file system full: the line that says so, or why it could not be dropped; *dropped tells
// whether room was freed. Nothing for a generation of another user, or none.
std::string drop_for_room(const std::string& set_path, bool* dropped);

// What `kitset undo` would do: whether the generation may be exchanged with the set, and
// why not.
struct UndoCheck {
  GenerationReading reading;
  std::string refusal;  // "" where the undo may be made
};
UndoCheck check_undo(const std::string& set_path);

// Exchanges the set's files with its kept generation in one recorded replacement (THE
// GENERATION in transaction.h): afterwards the set stands as before the last replacement
// and the generation holds the files that replacement wrote, so that a second undo redoes
// it. Refused, nothing touched, where check_undo refuses. REQUIRES the set's exclusive lock
// and no record left (take_file_set). `*undone`: the description as it was before.
CommitResult undo_file_set(const std::string& set_path,
                           const std::function<void()>& at_commit_point,
                           GenerationDescription* undone);

}  // namespace kitprune

#endif  // KITPRUNE_TRANSACTION_GENERATION_H_
