// New files of the output at their staging names, and files opened ahead of their channels.
// A new file is always written at a private name beside its target. While new files are
// held (an output stage above has begun), it waits there; the commit above takes the held
// files and moves them into place together. Otherwise it replaces its target at once when it
// is opened. The record layer never asks a layer above: it keeps these files itself, and the
// layers above hand it (files opened ahead) or take from it (held files) what they need.
#ifndef KITPRUNE_RECORDS_STAGED_FILES_H_
#define KITPRUNE_RECORDS_STAGED_FILES_H_

#include <string>
#include <vector>

#include "platform/platform.h"
#include "records/record_state.h"

namespace kitprune {

// ".qv3.b01.kitprune-N" beside the target "qv3.b01" (N >= 1).
std::string staging_path_for(const std::string& target, int attempt);

// From now on new files wait at their staging names (the held ones so far are discarded).
void hold_new_files();
bool new_files_held();
// New files replace their targets at once again; those held so far stay with their taker.
void stop_holding_new_files();
// Whether a commit passed its point in this process: the new set stands.
void note_new_files_in_place(bool in_place);
bool new_files_in_place();

// The staging file that will replace `target`, or null.
const std::string* staged_path_of(const std::string& target);
// Creates a new, empty, private file beside `target` under a staging name of its own.
int create_staging_file(const std::string& target, std::string* staging, int* fd);
// Holds the staging file of `target` (one held before for it is closed and removed).
void add_staged_file(const std::string& target, const std::string& staging);
// Keeps the descriptor of a written staging file open until the commit takes it (false
// when `staging` is no held staging file; the caller closes it then).
bool keep_staged_descriptor(const std::string& staging, int fd);
// Forgets the staging file of `target` (its file is removed by the caller).
void drop_staged_file(const std::string& target);
// Hands the held files to the commit: they are the taker's from here on.
std::vector<NewFile> take_new_files();
// Every held file is closed and removed, and new files are no longer held. Gives the names
// that would not go.
std::vector<std::string> discard_new_files();

// The mode and owner a new file (open on fd) takes: those of the file it replaces, or for a
// new name what a plain create would give. Where the file was looked at and kept its owner,
// *now (if given) is what it is afterwards; else *now is left missing.
int give_final_mode(int fd, const FileInfo& old_file, unsigned creation_mask,
                    FileInfo* now = nullptr);
// Moves one staging file (open on fd) over its target at once, with the target's mode and
// owner, holding the old file so that no other process opens it in between (a new file
// outside the output stage). False when the target could not be replaced.
bool install_staged_file(const std::string& target, const std::string& staging, int fd);

// ---- Files opened ahead: a set read without its lock is opened all at one instant by the
// layer above, which hands each file here under the name a channel will open it by.
void keep_pinned_file(const std::string& name, const PinnedFile& file);
// What was kept for the name, or null.
const PinnedFile* pinned_file(const std::string& name);
// Hands over what was kept for the name (the descriptor becomes the caller's); false when
// nothing was, or it was handed over already.
bool take_pinned_file(const std::string& name, PinnedFile* file);
void release_pinned_files();

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_STAGED_FILES_H_
