// Locks that keep two runs off one file set: a run holds its output set exclusively and a
// different principal set shared, from before it reads either until the process ends. The
// lock lives on a hidden file beside the set (never on a file that the commit replaces).
#ifndef KITPRUNE_RECORDS_SET_LOCK_H_
#define KITPRUNE_RECORDS_SET_LOCK_H_

#include <string>

namespace kitprune {

enum class SetLockMode { shared, exclusive };

enum class SetLockResult {
  held,       // this process holds the set's lock (perhaps already, under another name)
  not_taken,  // no lock file can be made there (a directory that is missing or read-only)
  in_use,     // another run holds it, or it cannot be told: `reason` says which
};

SetLockResult lock_file_set(const std::string& set_path, SetLockMode mode, std::string* reason);
// Whether this process holds the lock of the set (under any of its names).
bool holds_set_lock(const std::string& set_path);
// Turns a shared lock into an exclusive one for a moment (to complete an unfinished
// replacement) and back. False when another run holds it too; then the lock may be lost.
bool make_set_lock_exclusive(const std::string& set_path);
void make_set_lock_shared(const std::string& set_path);
// Releases every set lock of the process; the last holder removes the lock file.
void release_set_locks();

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_SET_LOCK_H_
