// Output staging: new files are written beside their targets and moved into place together.
#ifndef KITPRUNE_RECORDS_STAGING_H_
#define KITPRUNE_RECORDS_STAGING_H_

#include <string>

namespace kitprune {

bool staging_active();
// The staging file that will replace `target`, or null.
const std::string* staged_path_of(const std::string& target);
// Creates a new, empty file beside `target` under a name of its own.
int create_staging_file(const std::string& target, std::string* staging, int* fd);
void add_staged_file(const std::string& target, const std::string& staging);
// Makes the target go with the commit, as part of the recorded replacement (a set that a new
// one replaces without that file). A target that is not there has nothing to remove.
void stage_removal(const std::string& target);
// Keeps the descriptor of a written staging file open until the commit flushes it (false
// when `staging` is not a staging file of the output stage; the caller closes it then).
bool keep_staged_descriptor(const std::string& staging, int fd);
// Whether the output commit has passed the point after which the new set stands.
bool output_committed();
// Forgets that a commit passed that point (for a new run in the same process).
void forget_output_commit();
// Forgets the staging file of `target` (its file is removed by the caller).
void drop_staged_file(const std::string& target);
// Moves one staging file (open on fd) over its target at once, with the target's mode,
// holding the old file so that no other process opens it in between. False when the target
// could not be replaced.
bool install_staged_file(const std::string& target, const std::string& staging, int fd);

// A file of the run's own (a scratch or staging file) that could not be removed when it
// was done with: it is tried again at the end of the process.
void remove_at_end(const std::string& path);
// Tries the removals put off so far again; gives the name of the first that still fails,
// with the reason, or an empty text.
std::string retry_removals();

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_STAGING_H_
