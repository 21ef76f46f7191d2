// A principal set that cannot be locked (its directory cannot be written) is read from files
// opened all at one instant, so that a run never mixes two versions of it: another process
// may replace the set meanwhile, and the run reads the one it opened.
#ifndef KITPRUNE_RECORDS_PINNED_SET_H_
#define KITPRUNE_RECORDS_PINNED_SET_H_

#include <string>
#include <vector>

#include "records/platform.h"

namespace kitprune {

// What the opening of one file of a pinned set found.
struct PinnedFile {
  int fd = -1;    // open for reading, when the file was a regular file
  int error = 0;  // the errno value of a refused look or open
  FileInfo info;  // what it was (missing, or not a regular file, where fd < 0)
};

enum class PinResult {
  pinned,       // every file opened, or known to be missing, at one instant
  record_left,  // a record of an unfinished replacement stands beside the set
  changing,     // the set changed under every try
};

// Opens every file of the set (the six paths) for reading, then checks that no record of a
// replacement is there and that each name still leads to the file opened; tries a few times,
// waiting a little longer each time, while a replacement is under way.
PinResult pin_file_set(const std::string& set_path, const std::vector<std::string>& paths);
// Hands over what the pinning found for the path (the descriptor becomes the caller's);
// false when the path was not pinned, or was handed over already.
bool take_pinned_file(const std::string& path, PinnedFile* file);
// Closes the pinned files that were never handed over.
void release_pinned_files();

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_PINNED_SET_H_
