#include "records/record_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "records/channel_table.h"
#include "records/platform.h"
#include "records/staging.h"
#include "run/console.h"

namespace kitprune {
namespace {

// Every end of the process closes what is still open: written records reach their files,
// scratch and staging files are removed.
void close_all_at_end() {
  for (int channel = 0; channel < kChannelCount; ++channel) {
    if (channel_file(channel) != nullptr) close_record_file(channel);
  }
  discard_staging();
  if (const std::string failed = retry_removals(); !failed.empty()) note_lost_write(failed);
  remove_stale_scratch_files();
  // Records that could not be written out, or a file of the run's own left behind, make
  // this no normal end.
  if (const std::string lost = take_lost_write(); !lost.empty()) error_stop("IO", kRefused, lost);
}

[[noreturn]] void stop_on_failure(int status, const std::string& description) {
  error_stop("IO", status, description);
}

// The name as it reaches the file system: cut to its significant length, leading blanks
// skipped.
std::string file_system_name(std::string_view name) {
  std::string_view f = cut_to_significant(name);
  const std::size_t first = f.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(f.substr(first));
}

bool refuse(int message, std::string_view shown_name) {
  show_message(message, shown_name);
  return false;
}

// An existing file for reading, and writing where its mode allows.
bool open_existing_file(std::string_view shown_name, const std::string& path, int channel,
                        int record_length) {
  Platform& p = platform();
  // A staged output file is read in place of the target it will replace.
  const std::string* staged = staged_path_of(path);
  const std::string& real_path = staged != nullptr ? *staged : path;
  FileInfo info;
  if (real_path.empty() || p.stat_path(real_path, true, &info) != 0 || !info.regular()) {
    return refuse(kMissingFile, shown_name);
  }
  bool writable = !info.read_only();
  int fd = -1;
  int error = p.open_existing(real_path, writable, &fd);
  if (error != 0 && writable) {
    writable = false;
    error = p.open_existing(real_path, false, &fd);
  }
  if (error != 0) return refuse(kMissingFile, shown_name);
  // Looked at again through the descriptor: the name may have changed in between.
  if (p.stat_open(fd, &info) != 0 || !info.regular()) {
    p.close(fd);
    return refuse(kMissingFile, shown_name);
  }
  RecordFile& f = open_channel(channel, fd, path, record_length, info.size);
  f.read_only = !writable;
  f.staged = staged != nullptr;
  return true;
}

// Whether an existing file of the name may be replaced: not read-only, not held open by
// another process. *exists tells whether there is anything at the name.
enum class Replace { allowed, refused_open, refused_delete };
Replace check_replaceable(const std::string& path, bool* exists) {
  Platform& p = platform();
  FileInfo info;
  *exists = false;
  if (p.stat_path(path, false, &info) != 0) return Replace::refused_open;
  if (!info.exists()) return Replace::allowed;
  *exists = true;
  if (info.type == FileInfo::Type::symlink) return Replace::allowed;  // the link is replaced
  if (!info.regular()) return Replace::refused_open;
  if (info.read_only()) return Replace::refused_delete;
  int handle = -1;
  bool held = false;
  std::string reason;
  if (p.claim_exclusive(path, &handle, &held, &reason) != 0 || !held) {
    if (!reason.empty()) report_reason(path + ": " + reason);
    return Replace::refused_delete;
  }
  p.release_exclusive(handle);
  return Replace::allowed;
}

bool open_new_file(std::string_view shown_name, const std::string& path, int channel,
                   int record_length) {
  if (path.empty()) return refuse(kCannotOpenFile, shown_name);
  bool exists = false;
  switch (check_replaceable(path, &exists)) {
    case Replace::allowed:
      break;
    case Replace::refused_open:
      return refuse(kCannotOpenFile, shown_name);
    case Replace::refused_delete:
      return refuse(kCannotDeleteFile, shown_name);
  }
  std::string staging;
  int fd = -1;
  const int error = create_staging_file(path, &staging, &fd);
  if (error != 0) {
    // Where no file can be made beside it, the old file could not be deleted either.
    const bool cannot_delete = exists && (error == EACCES || error == EPERM || error == EROFS);
    return refuse(cannot_delete ? kCannotDeleteFile : kCannotOpenFile, shown_name);
  }
  RecordFile& f = open_channel(channel, fd, path, record_length, 0);
  f.staged = true;
  f.staging_path = staging;
  if (staging_active()) {
    add_staged_file(path, staging);
    return true;
  }
  // Outside an output stage the new file replaces the old one at once.
  if (!install_staged_file(path, staging)) {
    platform().close(fd);
    release_channel(channel);
    platform().remove(staging);
    return refuse(exists ? kCannotDeleteFile : kCannotOpenFile, shown_name);
  }
  f.staged = false;
  f.staging_path.clear();
  return true;
}

}  // namespace

void register_record_end_action() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  add_end_of_process_action(close_all_at_end);
}

bool open_record_file(std::string_view name, int channel, int record_length, int create) {
  act_on_interrupt();
  register_record_end_action();
  if (channel < 0 || channel >= kChannelCount || record_length < 1) {
    return refuse(create == 0 ? kMissingFile : kCannotOpenFile, name);
  }
  close_record_file(channel);
  const std::string path = file_system_name(name);
  if (create == 0) return open_existing_file(name, path, channel, record_length);
  return open_new_file(name, path, channel, record_length);
}

std::string set_file_name(std::string_view base_name, std::string_view extension) {
  // Cut after the last byte that is neither a blank nor a control character: letters
  // beyond 7-bit ASCII at the end of a name stay part of it.
  std::size_t n = base_name.size();
  while (n > 0) {
    const unsigned char c = static_cast<unsigned char>(base_name[n - 1]);
    if (c > 32 && c != 127) break;
    --n;
  }
  std::string name(base_name.substr(0, n));
  name.push_back('.');
  name.append(extension.substr(0, 3));
  return name;
}

bool open_set_file(std::string_view base_name, std::string_view extension, int channel,
                   int record_length, int create) {
  const std::string name = set_file_name(base_name, extension);
  act_on_interrupt();
  register_record_end_action();
  if (channel < 0 || channel >= kChannelCount || record_length < 1) {
    return refuse(create == 0 ? kMissingFile : kCannotOpenFile, name);
  }
  close_record_file(channel);
  // The whole name reaches the file system, only its leading blanks skipped.
  const std::size_t first = name.find_first_not_of(' ');
  const std::string path = name.substr(first == std::string::npos ? name.size() : first);
  if (create == 0) return open_existing_file(name, path, channel, record_length);
  return open_new_file(name, path, channel, record_length);
}

int read_record(int channel, int k, char* destination, int n, Want want) {
  act_on_interrupt();
  RecordFile* f = channel_file(channel);
  int status = kDone;
  std::string description;
  if (f == nullptr) {
    status = kRefused;
    description = "channel " + std::to_string(channel) + " is not open";
  } else if (k < 1) {
    status = kBadRecordNumber;
    description = "record number " + std::to_string(k) + " below 1 in " + f->name;
  } else {
    const std::uint64_t offset = static_cast<std::uint64_t>(k - 1) * f->length;
    if (offset >= f->size) {
      status = kNoRecord;
      description = "end of file: record " + std::to_string(k) + " of " + f->name;
    } else if (n < 1 || static_cast<std::uint64_t>(n) >
                            std::min<std::uint64_t>(f->length, f->size - offset)) {
      status = kShortRecord;
      description = "record " + std::to_string(k) + " of " + f->name + " is too short";
    } else if (const int error = read_span(*f, offset, destination, n); error != 0) {
      status = kRefused;
      description = error_text(error) + ": reading " + f->name;
    }
  }
  if (status != kDone && want == Want::no_status) {
    stop_on_failure(status == kNoRecord ? kRefused : status, description);
  }
  return status;
}

void write_record(int channel, int k, const char* source, int n) {
  act_on_interrupt();
  RecordFile* f = channel_file(channel);
  if (f == nullptr)
    stop_on_failure(kRefused, "channel " + std::to_string(channel) + " is not open");
  if (k < 1) {
    stop_on_failure(kBadRecordNumber,
                    "record number " + std::to_string(k) + " below 1 in " + f->name);
  }
  if (n > f->length || n < 0) {
    stop_on_failure(kShortRecord,
                    "record longer than " + std::to_string(f->length) + " bytes for " + f->name);
  }
  if (f->read_only) stop_on_failure(kRefused, "file is read-only: " + f->name);
  write_record_bytes(*f, static_cast<std::uint64_t>(k - 1) * f->length, source,
                     static_cast<std::size_t>(n));
}

int record_length_of(int channel) {
  const RecordFile* f = channel_file(channel);
  return f == nullptr ? 0 : f->length;
}

bool file_name_of(int channel, std::string* name) {
  const RecordFile* f = channel_file(channel);
  if (f == nullptr) return false;
  *name = f->name;
  return true;
}

int close_record_file(int channel, Disposition disposition, Want want) {
  RecordFile* f = channel_file(channel);
  if (f == nullptr) return kDone;
  Platform& p = platform();
  const bool remove =
      disposition == Disposition::remove || (disposition == Disposition::none && f->scratch);
  const bool ending = process_is_ending();
  if (!remove && !(ending && f->staged)) {
    flush_block(*f);
    // A staged file must be on disk before it may replace its target.
    if (f->staged && f->written) {
      if (const int error = p.sync(f->fd); error != 0) {
        stop_on_failure(kRefused, error_text(error) + ": writing " + f->name);
      }
    }
  }
  const std::string path = f->staged ? f->staging_path : f->name;
  const bool scratch = f->scratch;
  const bool staged = f->staged;
  const bool written = f->written;
  const std::string name = f->name;
  int error = 0;
  // A scratch file goes while still locked; any other file after its own descriptor is
  // closed, since that descriptor would count as another open of it.
  if (remove && !staged && scratch) {
    // A scratch file that will not go now is tried again at the end of the process.
    if (const int e = p.remove(path); e != 0 && e != ENOENT) remove_at_end(path);
  }
  const int fd = f->fd;
  release_channel(channel);
  const int close_error = p.close(fd);
  if (remove && !staged && !scratch) error = remove_file(path);
  if (close_error != 0 && written && !remove) {
    if (ending) {
      note_lost_write(error_text(close_error) + ": closing " + name);
    } else {
      stop_on_failure(kRefused, error_text(close_error) + ": closing " + name);
    }
  }
  if (remove && staged) {
    drop_staged_file(name);
    if (const int e = p.remove(path); e != 0 && e != ENOENT) remove_at_end(path);
  }
  if (error != 0) {
    if (want == Want::status || ending) return kRefused;
    stop_on_failure(kRefused, error_text(error) + ": deleting " + name);
  }
  return kDone;
}

int open_channel_count() {
  int count = 0;
  for (int channel = 0; channel < kChannelCount; ++channel) {
    if (channel_file(channel) != nullptr) ++count;
  }
  return count;
}

}  // namespace kitprune
