#include "records/channel_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "console/console.h"
#include "platform/failure.h"
#include "platform/platform.h"

namespace kitprune {

RecordState& record_state() {
  static RecordState state;
  return state;
}

namespace {

std::array<std::unique_ptr<RecordFile>, kChannelCount>& channels() {
  return record_state().channels;
}

[[noreturn]] void write_failed(const RecordFile& f, int error) {
  const Status failure(error, "writing", f.name);
  report_reason(failure.reason());
  error_stop("IO", 9, failure.message());
}

// Makes the block that starts at `start` the buffered one, writing the old one out first.
int load_block(RecordFile& f, std::uint64_t start) {
  flush_block(f);
  f.block_start = UINT64_MAX;
  f.block_valid = 0;
  std::size_t got = 0;
  if (start < f.size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, f.size - start));
    if (const int error = file_system().read_at(f.fd, f.block.get(), want, start, &got);
        error != 0) {
      return error;
    }
  }
  f.block_start = start;
  f.block_valid = got;
  return 0;
}

}  // namespace

RecordFile* channel_file(int channel) {
  if (channel < 0 || channel >= kChannelCount) return nullptr;
  return channels()[static_cast<std::size_t>(channel)].get();
}

RecordFile& open_channel(int channel, int fd, std::string name, int record_length,
                         std::uint64_t size) {
  auto f = std::make_unique<RecordFile>();
  f->fd = fd;
  f->name = std::move(name);
  f->length = record_length;
  f->size = size;
  f->block = std::make_unique<char[]>(kBlockSize);
  RecordFile& ref = *f;
  channels()[static_cast<std::size_t>(channel)] = std::move(f);
  return ref;
}

void take_own_file(RecordFile& f, bool keep_records) {
  if (f.own_fd < 0) return;
  // What the channel read so far, block and all, is the source of the copy.
  RecordFile source;
  source.fd = f.fd;
  source.name = source_name(f);
  source.length = f.length;
  source.size = f.size;
  source.block = std::move(f.block);
  source.block_start = f.block_start;
  source.block_valid = f.block_valid;
  f.fd = f.own_fd;
  f.own_fd = -1;
  f.block = std::make_unique<char[]>(kBlockSize);
  f.block_start = UINT64_MAX;
  f.block_valid = 0;
  f.dirty_from = f.dirty_to = 0;
  f.size = 0;
  const std::uint64_t copied = keep_records ? copy_span(source, 0, f, 0, source.size) : 0;
  file_system().close(source.fd);
  if (keep_records && copied < source.size) {
    error_stop("IO", 9, "cannot read " + source.name + " into " + f.name);
  }
}

void let_go_of(const FileInfo& file) {
  for (const auto& f : channels()) {
    if (f != nullptr && f->own_fd >= 0 && f->identity.same_file_as(file)) take_own_file(*f, true);
  }
}

void release_channel(int channel) {
  if (channel >= 0 && channel < kChannelCount)
    channels()[static_cast<std::size_t>(channel)].reset();
}

void move_channel(int from, int to) {
  channels()[static_cast<std::size_t>(to)] = std::move(channels()[static_cast<std::size_t>(from)]);
}

namespace {

// Writes bytes of a record file; a lent file's write that finds the file system full is
// tried once more where the run could free room (its kept generation), once a run.
int write_bytes(const RecordFile& f, const char* source, std::size_t n, std::uint64_t offset) {
  const int error = file_system().write_at(f.fd, source, n, offset);
  if ((error != ENOSPC && error != EDQUOT) || f.lent == nullptr || !record_state().room_maker)
    return error;
  const std::function<bool(int)> maker = std::exchange(record_state().room_maker, nullptr);
  return maker(f.fd) ? file_system().write_at(f.fd, source, n, offset) : error;
}

}  // namespace

void set_room_maker(std::function<bool(int fd)> maker) {
  record_state().room_maker = std::move(maker);
}

void flush_block(RecordFile& f) {
  if (f.dirty_to <= f.dirty_from) return;
  const int error = write_bytes(f, f.block.get() + f.dirty_from, f.dirty_to - f.dirty_from,
                                f.block_start + f.dirty_from);
  f.dirty_from = f.dirty_to = 0;
  if (error == 0) return;
  if (process_is_ending()) {
    const Status failure(error, "writing", f.name);
    note_lost_write(failure.message(), failure.reason());
    return;
  }
  write_failed(f, error);
}

namespace {
std::string& lost_write() { return record_state().lost_write; }
}  // namespace

void note_lost_write(const std::string& description, const std::string& reason) {
  if (!lost_write().empty()) return;
  lost_write() = description;
  report_reason(reason);
}

std::string take_lost_write() {
  std::string description;
  description.swap(lost_write());
  return description;
}

void remove_at_end(const std::string& path) { record_state().removals_put_off.push_back(path); }

std::string retry_removals() {
  std::string failed;
  std::vector<std::string> names;
  names.swap(record_state().removals_put_off);
  for (const std::string& name : names) {
    const int e = directories().remove(name);
    if (e != 0 && e != ENOENT && failed.empty()) failed = failed_on(e, "deleting", name);
  }
  return failed;
}

int read_span(RecordFile& f, std::uint64_t offset, char* destination, std::size_t n) {
  while (n > 0) {
    const std::uint64_t start = offset - offset % kBlockSize;
    const std::size_t in = static_cast<std::size_t>(offset - start);
    const std::size_t take = std::min(n, kBlockSize - in);
    if (f.block_start != start) {
      if (in == 0 && take == kBlockSize) {
        // A whole block goes straight into the caller's buffer.
        std::size_t got = 0;
        if (const int error = file_system().read_at(f.fd, destination, take, offset, &got)) {
          return error;
        }
        if (got < take) return EIO;  // the file shrank under us
        offset += take, destination += take, n -= take;
        continue;
      }
      if (const int error = load_block(f, start); error != 0) return error;
    }
    if (in + take > f.block_valid) return EIO;
    std::memcpy(destination, f.block.get() + in, take);
    offset += take, destination += take, n -= take;
  }
  return 0;
}

namespace {
// A search's large reads: whole records, about 256 KiB at a time.
constexpr std::size_t kRunBytes = 256 * 1024;
}  // namespace

int read_whole_records(RecordFile& f, std::uint64_t offset, std::string_view* records) {
  *records = {};
  const std::uint64_t length = static_cast<std::uint64_t>(f.length);
  const std::uint64_t end = f.size / length * length;
  if (offset >= end) return 0;
  // Records in the buffered block are taken from it: a small file written there may never
  // have gone to its file at all.
  if (f.block_start != UINT64_MAX && offset >= f.block_start &&
      offset < f.block_start + f.block_valid) {
    const std::uint64_t in_block = std::min(f.block_start + f.block_valid, end) - offset;
    if (const std::uint64_t n = in_block / length * length; n > 0) {
      *records = std::string_view(f.block.get() + (offset - f.block_start), n);
      return 0;
    }
  }
  // What is buffered goes to the file before the file is read around it.
  flush_block(f);
  const std::size_t per_read =
      static_cast<std::size_t>(std::max<std::uint64_t>(kRunBytes / length * length, length));
  if (f.run_capacity < per_read) {
    f.run_buffer = std::make_unique<char[]>(per_read);
    f.run_capacity = per_read;
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(per_read, end - offset));
  std::size_t got = 0;
  if (const int error = file_system().read_at(f.fd, f.run_buffer.get(), want, offset, &got)) {
    return error;
  }
  const std::size_t whole = static_cast<std::size_t>(got / length * length);
  if (whole == 0) return EIO;  // the file shrank under us
  *records = std::string_view(f.run_buffer.get(), whole);
  return 0;
}

void write_span(RecordFile& f, std::uint64_t offset, const char* source, std::size_t n) {
  while (n > 0) {
    const std::uint64_t start = offset - offset % kBlockSize;
    const std::size_t in = static_cast<std::size_t>(offset - start);
    const std::size_t take = std::min(n, kBlockSize - in);
    if (f.block_start != start) {
      if (in == 0 && take == kBlockSize) {
        if (const int error = write_bytes(f, source, take, offset)) {
          write_failed(f, error);
        }
        f.written = true;
        f.size = std::max(f.size, offset + take);
        offset += take, source += take, n -= take;
        continue;
      }
      if (const int error = load_block(f, start); error != 0) write_failed(f, error);
    }
    char* block = f.block.get();
    if (in > f.block_valid) {
      // Records are written without gaps; should one appear, it holds blanks.
      std::memset(block + f.block_valid, ' ', in - f.block_valid);
      f.dirty_from =
          f.dirty_to > f.dirty_from ? std::min(f.dirty_from, f.block_valid) : f.block_valid;
    } else {
      f.dirty_from = f.dirty_to > f.dirty_from ? std::min(f.dirty_from, in) : in;
    }
    std::memcpy(block + in, source, take);
    f.dirty_to = std::max(f.dirty_to, in + take);
    f.block_valid = std::max(f.block_valid, in + take);
    f.written = true;
    f.size = std::max(f.size, offset + take);
    offset += take, source += take, n -= take;
  }
}

void write_record_bytes(RecordFile& f, std::uint64_t offset, const char* source, std::size_t n) {
  const std::size_t length = static_cast<std::size_t>(f.length);
  const std::uint64_t start = offset - offset % kBlockSize;
  const std::size_t in = static_cast<std::size_t>(offset - start);
  if (f.block_start == start && in + length <= kBlockSize && in <= f.block_valid) {
    // The common case: the record lies inside the buffered block.
    char* block = f.block.get() + in;
    std::memcpy(block, source, n);
    std::memset(block + n, ' ', length - n);
    f.dirty_from = f.dirty_to > f.dirty_from ? std::min(f.dirty_from, in) : in;
    f.dirty_to = std::max(f.dirty_to, in + length);
    f.block_valid = std::max(f.block_valid, in + length);
    f.written = true;
    f.size = std::max(f.size, offset + length);
    return;
  }
  char record[1024];
  std::unique_ptr<char[]> large;
  char* buffer = record;
  if (length > sizeof record) {
    large = std::make_unique<char[]>(length);
    buffer = large.get();
  }
  std::memcpy(buffer, source, n);
  std::memset(buffer + n, ' ', length - n);
  write_span(f, offset, buffer, length);
}

void reset_file(RecordFile& f, int record_length) {
  take_own_file(f, false);
  f.dirty_from = f.dirty_to = 0;
  f.block_start = UINT64_MAX;
  f.block_valid = 0;
  if (f.size != 0) {
    if (const int error = file_system().truncate(f.fd, 0); error != 0) write_failed(f, error);
  }
  f.size = 0;
  f.length = record_length;
}

void cut_file(RecordFile& f, std::uint64_t size) {
  if (f.block_start != UINT64_MAX && f.block_start < size) flush_block(f);
  f.dirty_from = f.dirty_to = 0;
  f.block_start = UINT64_MAX;
  f.block_valid = 0;
  if (const int error = file_system().truncate(f.fd, size); error != 0) write_failed(f, error);
  f.size = std::min(f.size, size);
}

namespace {

// Kernel copies go in pieces of this size: an interrupt is seen between them, and a staged
// file's pieces are started on their way to the disk while the next one is copied.
constexpr std::uint64_t kKernelPiece = 4u << 20;

// Starts writing out what a staged file holds up to `end`, every piece and at the end of a
// copy, so that its flush before the commit has less to wait for. Only a start: the flush
// reports any failure.
void start_writeback(RecordFile& f, std::uint64_t* written_back, std::uint64_t end,
                     bool last = false) {
  if (!f.write_early || end <= *written_back || (!last && end < *written_back + kKernelPiece)) {
    return;
  }
  file_system().sync_file_range(f.fd, *written_back, end - *written_back);
  *written_back = end;
}

// A run moved by other than whole pages (a removed record's tail) copies slowly inside the
// kernel, which then fills each page of the target in two parts: from this size on it goes
// through a buffer instead, written in whole pieces at the target's piece boundaries.
constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kShiftedRun = 1u << 20;
constexpr std::size_t kShiftedPiece = 256 * 1024;

bool shifted_run(std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t n) {
  return n >= kShiftedRun && from_offset % kPageSize != to_offset % kPageSize;
}

// Copies a shifted run through a buffer, *done the bytes copied: fewer where a read failed
// (said); a failed write ends the run as any record write does.
void copy_through_buffer(RecordFile& from, std::uint64_t from_offset, RecordFile& to,
                         std::uint64_t to_offset, std::uint64_t n, std::uint64_t* done,
                         std::uint64_t* written_back) {
  auto buffer = std::make_unique<char[]>(kShiftedPiece);
  while (*done < n) {
    act_on_interrupt();
    const std::uint64_t at = to_offset + *done;
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(kShiftedPiece - at % kShiftedPiece, n - *done));
    std::size_t got = 0;
    int error = file_system().read_at(from.fd, buffer.get(), take, from_offset + *done, &got);
    if (error == 0 && got < take) error = EIO;  // the file shrank under us
    if (error != 0) {
      report_reason(Status(error, "", source_name(from)).reason());
      return;
    }
    if (const int e = write_bytes(to, buffer.get(), take, at); e != 0) write_failed(to, e);
    if (to.copy_watcher) to.copy_watcher(std::string_view(buffer.get(), take), at);
    *done += take;
    to.written = true;
    to.size = std::max(to.size, at + take);
    start_writeback(to, written_back, at + take);
  }
  start_writeback(to, written_back, to_offset + n, true);
  to.copy_watched = to.copy_watcher != nullptr;
}

}  // namespace

std::uint64_t copy_span(RecordFile& from, std::uint64_t from_offset, RecordFile& to,
                        std::uint64_t to_offset, std::uint64_t n) {
  to.copy_watched = false;
  if (n == 0) return 0;
  std::uint64_t done = 0;
  std::uint64_t written_back = to_offset;
  // Less than a block stays in the target's buffer, as records written one by one do: a
  // small scratch copy then never reaches the disk at all.
  const bool kernel_copy = n >= kBlockSize;
  if (kernel_copy) {
    // The kernel copies what the files hold: buffered records go out first, and the
    // target's buffer must not keep bytes that the copy replaces.
    flush_block(from);
    flush_block(to);
    to.block_start = UINT64_MAX;
    to.block_valid = 0;
  }
  if (kernel_copy && shifted_run(from_offset, to_offset, n)) {
    copy_through_buffer(from, from_offset, to, to_offset, n, &done, &written_back);
    return done;
  }
  for (bool kernel = kernel_copy; kernel && done < n;) {
    act_on_interrupt();
    const std::size_t piece = static_cast<std::size_t>(std::min(kKernelPiece, n - done));
    std::size_t copied = 0;
    const int error = file_system().copy_file_range(from.fd, from_offset + done, to.fd,
                                                    to_offset + done, piece, &copied);
    if (copied > 0) {
      done += copied;
      to.written = true;
      to.size = std::max(to.size, to_offset + done);
      start_writeback(to, &written_back, to_offset + done);
    }
    // Refused (EXDEV, EOPNOTSUPP, ENOSYS, EINVAL where the files do not allow it) or stopped
    // short: the rest goes block by block. So does the rest after any other failure: the
    // blocks meet it again and tell a refused read from a refused write.
    if (error != 0 || copied < piece) kernel = false;
  }
  if (done == n) {
    start_writeback(to, &written_back, to_offset + n, true);
    return n;
  }
  auto transfer = std::make_unique<char[]>(kBlockSize);
  while (done < n) {
    act_on_interrupt();
    // To the end of the source's block, so that the pieces after it are whole blocks.
    const std::uint64_t at = from_offset + done;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize - at % kBlockSize, n - done));
    if (const int error = read_span(from, at, transfer.get(), take); error != 0) {
      report_reason(Status(error, "", source_name(from)).reason());
      return done;
    }
    write_span(to, to_offset + done, transfer.get(), take);
    done += take;
    start_writeback(to, &written_back, to_offset + done);
  }
  if (kernel_copy) start_writeback(to, &written_back, to_offset + n, true);
  return n;
}

int remove_file(const std::string& path) {
  FileInfo info;
  if (int error = directories().stat_path(path, false, &info); error != 0) return error;
  if (!info.exists()) return ENOENT;
  if (info.regular()) {
    if (info.read_only()) return EACCES;
    int handle = -1;
    bool held = false;
    const Status claimed = file_locks().claim_exclusive(path, &handle, &held, true);
    if (!held) {
      if (!claimed.why.empty()) report_reason(path + ": " + claimed.why);
      return EBUSY;
    }
    // Held while the name goes, so that nothing opens the file in between.
    const int error = directories().remove(path);
    file_locks().release_exclusive(handle);
    return error;
  }
  return directories().remove(path);
}

}  // namespace kitprune
