// The record layer (src/records): record files through channels, scratch files, copies,
// text-coded fields, the names of a set. It may use the console, the platform and the base,
// and knows nothing of a transaction: a layer above that stages new files makes them itself
// and lends each to a channel to be filled (LentFile, below), and takes it back at the close.
//
// Record files: fixed-length records numbered from 1, reached through channels.
#ifndef KITPRUNE_RECORDS_RECORD_FILE_H_
#define KITPRUNE_RECORDS_RECORD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/owned_fd.h"
#include "records/set_names.h"

namespace kitprune {

// What a failure of a record operation does: give its status back to the caller, which
// handles it, or end the run with the error stop. `status_at_end` gives the status of the end
// of a file (no record there, or the last one cut short) and takes the error stop on any other
// failure: a list or a search that reads up to the end must not take a refused read for it.
enum class OnFailure { give_status, status_at_end, error_stop };

// How a record file is opened: `existing`, the file must be there (else "Missing file " and
// the name); `new_file`, a new, empty file replaces one of that name ("Cannot open file " /
// "Cannot delete file ").
enum class Opening { existing, new_file };

// What close_record_file does with the file: none keeps it unless it is a scratch file.
enum class Disposition { none, keep, remove };

// Status values of record operations.
enum RecordStatus : int {
  kDone = 0,
  kNoRecord = -1,
  kBadNumber = 7,
  kRefused = 9,
  kShortRecord = 23,
  kBadRecordNumber = 25,
  kLayoutOverrun = 27,
  kNumberTooLarge = 37,
};

// Channels the run uses.
enum Channel : int {
  kPrincipalChannel = 30,
  kOutputChannel = 31,
  kIndexChannel = 32,
  kApplicationsScratch = 40,
  kCommandsScratch = 41,
  kApplicationsTemporary = 50,
  kCommandsTemporary = 51,
  kInUseChannel = 69,
};

// Record lengths of the file set.
inline constexpr int kB01Length = kSetMembers[0].record_length;
inline constexpr int kB02Length = kSetMembers[1].record_length;
inline constexpr int kB03Length = kSetMembers[2].record_length;
inline constexpr int kB04Length = kSetMembers[3].record_length;
inline constexpr int kB05Length = kSetMembers[4].record_length;
inline constexpr int kB06Length = kSetMembers[5].record_length;

// The name is cut to its significant length; leading blanks are skipped on the file system.
bool open_record_file(std::string_view name, int channel, int record_length, Opening opening);
// The set file's name is set_file_name(base_name, extension).
bool open_set_file(std::string_view base_name, std::string_view extension, int channel,
                   int record_length, Opening opening);
// A new, empty scratch file named after the channel (FOR040, or the value of the
// environment variable "40"); "Cannot open scratch file" on failure.
bool create_scratch_file(int channel, int record_length);
// The end of a removal: the scratch copy on channel `scratch` gives way to the temporary copy
// on `temporary`, which becomes the scratch copy (as it is where it is a lent file, else
// renamed where it can be, else copied into a new one). False when a new scratch copy could
// not be made or filled (its message shown).
bool replace_scratch_copy(int scratch, int temporary, int record_length);

// ---- Files lent to a channel. A layer above makes a new, private, empty file of its own (a
// staging file of the output set) and lends it to a channel, which fills it under `name` and
// writes it out early. The close gives the descriptor back (its records written out, the
// origin kept for reasons), or, where the close removes the file, removes it and says so
// (`removed`). An end of the process closes it and leaves the file to its owner.
struct LentFile {
  std::string name;    // the name its records go by (the file it is to become)
  std::string path;    // where it is
  OwnedFd fd;          // while its owner has it; a channel that has it took it from here
  std::string origin;  // the file its records were copied from, named in reasons
  bool removed = false;
};
// The opening of a new file of the name, as open_record_file(Opening::new_file) makes it, up
// to the file itself: the channel closed, then whether a new file may replace what stands at
// `path` (else "Cannot open file" / "Cannot delete file" and the reason). *exists: something
// stands there.
bool may_open_new_file(std::string_view shown_name, const std::string& path, int channel,
                       int record_length, bool* exists);
// The message of a new file that could not be made for `path` (errno `error`): false.
bool refuse_new_file(std::string_view shown_name, const std::string& path, bool exists, int error);
// Opens the channel (REQUIRES: in range and closed) on the lent file (REQUIRES: fd open).
void open_lent_file(int channel, const std::shared_ptr<LentFile>& file, int record_length);
// Opens the lent file again, by its path, for reading on `channel` as open_record_file with
// Opening::existing opens a file: its records named by its name and origin.
bool reopen_lent_file(std::string_view shown_name, const std::shared_ptr<LentFile>& file,
                      int channel, int record_length);

// Reads the first n bytes of record k into destination: 0, kNoRecord, or a positive
// status. With OnFailure::error_stop every result but 0 ends the run with the error stop.
int read_record(int channel, int k, char* destination, int n, OnFailure on_failure);
inline int read_record(int channel, int k, FixedText& destination, OnFailure on_failure) {
  return read_record(channel, k, destination.data(), static_cast<int>(destination.size()),
                     on_failure);
}
// A search's view of the records: the whole records from record `first` on, as many as one
// large read gives, valid until the next operation on the channel; empty at the end of the
// file (a record cut short there is not among them). 0, or a positive status for a channel
// that is not open or a number below 1; a refused read is the error stop.
int read_record_run(int channel, int first, std::string_view* records);
// Writes record k from n bytes, blank-padded to the record length; a failure ends the run.
void write_record(int channel, int k, const char* source, int n);
inline void write_record(int channel, int k, const FixedText& source) {
  write_record(channel, k, source.data(), static_cast<int>(source.size()));
}
// Cuts the file to its first `size` bytes where it holds more, so that its last record may
// end short (a damaged file made on purpose); a failure ends the run.
void cut_record_file(int channel, std::uint64_t size);

int record_length_of(int channel);
// The record count that the header of the channel's file claims, once read: a read of a
// record it counts that is not there then gives that as the reason.
void note_claimed_records(int channel, int count);
// The file that reasons on standard error name for the channel's records (for a scratch
// copy, the file it was copied from).
std::string source_name_of(int channel);
// The name of the open file as it reached the file system; false for a closed channel.
bool file_name_of(int channel, std::string* name);
// The size of the channel's open file, writes not yet on the disk included; false for a
// closed channel.
bool file_size_of(int channel, std::uint64_t* size);
// Reads n bytes at offset of the channel's open file (REQUIRES: within its size) through its
// block buffer: 0, or an errno value (EBADF for a closed channel).
int read_file_bytes(int channel, std::uint64_t offset, char* destination, std::size_t n);
// 0, or a positive status when the file could not be deleted (with OnFailure::give_status).
int close_record_file(int channel, Disposition disposition = Disposition::none,
                      OnFailure on_failure = OnFailure::error_stop);

// The scratch copy open on `scratch`, where it is the lent file `file`, is given back, its
// channel closed. `refused`: a new file may not replace what stands at the file's name (its
// message shown, as by a new-file open); `not_here`: the channel has another file, nothing
// changed and nothing shown (the caller copies it into a new file).
enum class StageResult { staged, refused, not_here };
StageResult give_back_scratch_copy(int scratch, const LentFile* file, std::string_view shown_name);

// Makes the target channel's file an exact copy of the source's: 0 or 1.
int copy_record_file(int source, int target);
// What copy_record_file gives the scratch copy on `scratch`, without the copy: until the
// scratch copy is first written, its records are read from the file open on `source`, whose
// descriptor it takes over (`source` is closed); the scratch file made for it stays, new and
// empty, and becomes the copy at the first write. 0, or 1 as copy_record_file gives it (a
// record cut short at the end of the source). A target that is no new, empty scratch file
// is copied into.
int take_as_scratch_copy(int source, int scratch);
// Copies `count` records of the source from record `first` on (count < 0: all records to
// the end of the source) to the target as records `at`, at+1, ... (at most one record
// behind the target's last; both of one record length). 0, or 1 when a record cannot be read
// whole: the target then holds whole copied records only. A refused write ends the run.
int copy_records(int source, int first, int target, int at, int count);
// While a watcher is set on the open file of channel `target`, the records that a copy into it
// moves through its buffer (a run of 1 MiB or more moved by other than whole pages) are shown
// to it as they are copied, piece by piece: the bytes and their offset in the target, in
// order; an empty watcher takes it away (so does the file's close). copy_watched: whether the
// last copy into it (copy_records, copy_record_file) showed the watcher every byte it copied.
using CopyWatcher = std::function<void(std::string_view bytes, std::uint64_t target_offset)>;
void watch_copies(int target, CopyWatcher watcher);
bool copy_watched(int target);

// True (and "Someone is using output binary files" shown) when another process holds the
// output set's ".b03" file.
bool output_files_in_use(std::string_view base_name);

// What the run does where a write of a lent file (a staged output file) finds the file
// system full (ENOSPC, EDQUOT): it frees room of its own if it can (the output set's kept
// generation, which the commit would drop anyway), and says true, once a run; the write is
// then tried once more. Unset, a full file system fails the write at once.
void set_room_maker(std::function<bool(int fd)> maker);

// Why this process's user cannot write the set `base_name` as a run writes it: its
// directory (where staging files are made and names replaced, on a file system that is
// not read-only) and each file of another user that stands there. "" where it can. The one judge
// for the run's reasons and for kitset's plan and undo, so that they cannot part.
std::string set_write_refusal(std::string_view base_name);
// How a reason names a directory: "the current directory (/abs)" for ".", else its name.
std::string directory_named(const std::string& directory);
// "user NAME (uid N)", or "user N" where the system knows no name.
std::string user_named(unsigned user);

// Removes what killed runs left at this run's scratch names (FOR040, FOR041, FOR050,
// FOR051, or the names from the environment where this run used them): files that no live
// run holds and that are no file of either set. Part of every end of the process.
void remove_stale_scratch_files();

// Names that a scratch file must never take (the files of the principal and output sets):
// a scratch file of such a name gives "Cannot open scratch file".
void reserve_file_name(const std::string& name);
// Forgets the names reserved so far, and the scratch names used (a new run has its own).
void forget_reserved_file_names();

// The record layer's part of the end of a process that worked on files, in two steps, which
// the layer above calls in turn with its own between them (the caller decides what a lost
// write then means, take_lost_write): first every open channel is closed (written records
// reach their files, scratch files are removed, a lent file goes back to its owner, closed);
// then the pinned files are let go, the removals put off tried again (one that fails is a lost
// write), and scratch leftovers of dead runs removed.
void close_channels_at_end();
void settle_removals_at_end();
// For a process that makes no scratch file in the current directory (kitset): its end
// removes no scratch leftover of a run there either, so the directory stays as it was
// (until it is told otherwise: `leave` false).
void leave_scratch_leftovers(bool leave = true);

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_RECORD_FILE_H_
