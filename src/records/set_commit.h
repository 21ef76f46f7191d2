// The record of a replacement of a file set, written before the first file moves, and the
// completion of a replacement that an earlier process left unfinished. Once the record is on
// disk the replacement is decided: whatever instant the process dies at, the next run (or
// "kitset recover") finds the record and moves the rest of the new files into place.
#ifndef KITPRUNE_RECORDS_SET_COMMIT_H_
#define KITPRUNE_RECORDS_SET_COMMIT_H_

#include <string>
#include <vector>

#include "records/platform.h"

namespace kitprune {

// One file of a replacement. All paths lie in the set's directory. An entry without a
// staging file removes its target: the old file is set aside and then removed.
struct CommitEntry {
  std::string target;   // the set's file
  std::string staging;  // the new file until it moves; the old one after an exchange
  std::string aside;    // the old file's name where the two names cannot be exchanged
  FileInfo new_file;    // device, inode, size and owner of the new file
  bool old_exists = false;
  FileInfo old_file;  // device and inode of the file it replaces
};

// A set is named by its path without the extension ("out", "data/qv3"); its hidden files
// stand beside it: "data/.qv3.kitprune-commit" and "data/.qv3.kitprune-lock".
std::string commit_record_path(const std::string& set_path);
std::string lock_file_path(const std::string& set_path);
// The set path of a base name as it reaches the file system.
std::string set_path_of(std::string_view base_name);

// Writes the record (a new file), flushes and closes it, then flushes the directory through
// directory_fd. 0, or an errno value; on failure no record is left.
int write_commit_record(const std::string& path, const std::vector<CommitEntry>& entries,
                        int directory_fd);

struct Recovery {
  enum class Outcome {
    nothing,    // no record: nothing was left unfinished
    completed,  // the new set was moved into place
    undone,     // the record was never finished: the old set stands, the record is gone
    cannot,     // left as it was; `detail` says why
    untrusted,  // a record this process must not obey: nothing touched; `detail` says why
  };
  Outcome outcome = Outcome::nothing;
  std::string detail;
  std::vector<std::string> removed;   // leftover hidden files of the set that were removed
  std::vector<std::string> warnings;  // leftovers that could not be looked for or removed
};

// Completes the replacement recorded for the set, if any, then removes the staging files of
// the set that no record names. The caller holds the set's exclusive lock (or knows that no
// run is using the set).
// A record is obeyed only when it is a regular file of one link that no group or other user
// may write, owned by this process's user (by anyone with trust_owner, which only root
// asks for), when every name in it is one of the set's own names in its directory, and when
// every staging file it names belongs to the record's owner or to the owner it gives the
// new file. Any other record is `untrusted`, and nothing is touched.
Recovery recover_file_set(const std::string& set_path, bool trust_owner = false);

// What a look at the set finds without changing it: one line per unfinished record and per
// leftover hidden file of the set (staging files, old contents, a record).
std::vector<std::string> unfinished_work_of(const std::string& set_path);

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_SET_COMMIT_H_
