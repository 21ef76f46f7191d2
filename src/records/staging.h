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
// Forgets the staging file of `target` (its file is removed by the caller).
void drop_staged_file(const std::string& target);
// Moves one staging file over its target at once, holding the old file so that no other
// process opens it in between. False when the target could not be replaced.
bool install_staged_file(const std::string& target, const std::string& staging);

// A file of the run's own (a scratch or staging file) that could not be removed when it
// was done with: it is tried again at the end of the process.
void remove_at_end(const std::string& path);
// Tries the removals put off so far again; gives the name of the first that still fails,
// with the reason, or an empty text.
std::string retry_removals();

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_STAGING_H_
