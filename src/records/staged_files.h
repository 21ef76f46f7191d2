// New files beside their targets, and files opened ahead of their channels. A new file that
// the record layer opens by itself is made at a private name beside its target and replaces
// the target at once. A layer above that stages new files (the file-set transaction) makes
// and keeps them itself, at these names, and lends each to a channel (LentFile,
// record_file.h). The record layer never asks a layer above: the layers above hand it (files
// opened ahead, lent files) what they need.
#ifndef KITPRUNE_RECORDS_STAGED_FILES_H_
#define KITPRUNE_RECORDS_STAGED_FILES_H_

#include <string>
#include <vector>

#include "platform/platform.h"
#include "records/record_state.h"

namespace kitprune {

// ".qv3.b01.kitprune-N" beside the target "qv3.b01" (N >= 1).
std::string staging_path_for(const std::string& target, int attempt);

// Creates a new, empty, private file beside `target` under a staging name of its own.
int create_staging_file(const std::string& target, std::string* staging, int* fd);

// The mode and owner a new file (open on fd) takes: those of the file it replaces, or for a
// new name what a plain create would give. Where the file was looked at and kept its owner,
// *now (if given) is what it is afterwards; else *now is left missing.
int give_final_mode(int fd, const FileInfo& old_file, unsigned creation_mask,
                    FileInfo* now = nullptr);
// Moves one staging file (open on fd) over its target at once, with the target's mode and
// owner, holding the old file so that no other process opens it in between (a new file
// that no layer above stages). False when the target could not be replaced.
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
