// What the record layer keeps for the length of a process: the open channels, the run's own
// files, the files opened ahead. The layer owns it; it is one
// piece of the process state (run/process_state.h), which a reset puts back as a whole.
#ifndef KITPRUNE_RECORDS_RECORD_STATE_H_
#define KITPRUNE_RECORDS_RECORD_STATE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/platform.h"

namespace kitprune {

inline constexpr int kChannelCount = 1000;
inline constexpr std::size_t kBlockSize = 16384;

// One open record file. The block buffer holds the aligned block that starts at
// block_start; bytes [0, block_valid) of it are file content, [dirty_from, dirty_to) are
// written but not yet on disk.
struct LentFile;  // record_file.h

struct RecordFile {
  int fd = -1;
  std::string name;          // the name as it reached the file system (a lent file's own name)
  std::string origin;        // the file its records were copied from, for the reasons shown
  int claimed_records = -1;  // the record count its header claims, once read (else -1)
  int length = 1;
  bool scratch = false;
  // A file its owner lent to the channel (open_lent_file), which gives the descriptor back at
  // its close; `second_open`: opened again by its path for reading (reopen_lent_file), on a
  // descriptor of the channel's own.
  std::shared_ptr<LentFile> lent;
  bool second_open = false;
  // Written out to the disk as it is filled (a new file, or a lent one), so that a flush of
  // it later has little left to wait for.
  bool write_early = false;
  bool read_only = false;
  bool write_later = false;  // read_only as opened, but opened again to write at a first write
  bool written = false;
  std::uint64_t size = 0;  // file size including buffered writes
  FileInfo identity;       // what the file was when opened (device and inode), where looked at
  // A scratch copy that stands in for the file it was filled from: until it is first written,
  // fd is that file's descriptor (a principal file, held under the set's lock) and the
  // scratch file made for the copy waits, empty and locked, on own_fd.
  int own_fd = -1;
  // Whole records read at once by a search (read_record_run), made at its first use.
  std::unique_ptr<char[]> run_buffer;
  std::size_t run_capacity = 0;
  std::unique_ptr<char[]> block;
  // Shown the bytes a copy into this file moves through its buffer (watch_copies), and
  // whether the last copy into it showed them all.
  std::function<void(std::string_view bytes, std::uint64_t target_offset)> copy_watcher;
  bool copy_watched = false;
  std::uint64_t block_start = UINT64_MAX;
  std::size_t block_valid = 0;
  std::size_t dirty_from = 0;
  std::size_t dirty_to = 0;
};

// What the opening of one file of a set read without its lock found.
struct PinnedFile {
  int fd = -1;    // open for reading, when the file was a regular file
  int error = 0;  // the errno value of a refused look or open
  FileInfo info;  // what it was (missing, or not a regular file, where fd < 0)
};

struct RecordState {
  std::array<std::unique_ptr<RecordFile>, kChannelCount> channels;
  // A write that failed while the process was already ending (taken once at the end).
  std::string lost_write;
  // Names no scratch file may take (the files of the sets); the names at which this run made
  // scratch files; those of them where nothing stood before.
  std::vector<std::string> reserved_names;
  std::vector<std::string> used_scratch_names;
  std::vector<std::string> fresh_scratch_names;
  // The run's own files that would not go when done with; tried again at the end.
  std::vector<std::string> removals_put_off;
  // What the opening of a set read without its lock found, by name, until a channel opens it.
  std::map<std::string, PinnedFile> pinned;
  // Frees room for a staged file's write that found none (set_room_maker), once.
  std::function<bool(int fd)> room_maker;
};

// This process's record state (a piece of process_state()).
RecordState& record_state();

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_RECORD_STATE_H_
