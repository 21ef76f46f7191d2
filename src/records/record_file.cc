#include "records/record_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "console/console.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "records/channel_table.h"
#include "records/set_names.h"
#include "records/staged_files.h"

namespace kitprune {
namespace {

// The error stop of a failed record operation, after the reason on standard error.
[[noreturn]] void stop_on_failure(int status, const std::string& description,
                                  const std::string& reason) {
  report_reason(reason);
  error_stop("IO", status, description);
}

// The message, and the reason behind it on standard error where there is one to give.
bool refuse(int message, std::string_view shown_name, const std::string& reason = {}) {
  show_message(message, shown_name);
  // Every refusal says why; a name with no file behind it (empty, or no channel) says that.
  report_reason(!reason.empty()
                    ? reason
                    : std::string(cut_to_significant(shown_name)) + ": no file can be named so");
  return false;
}

// Why something other than a regular file cannot serve as a record file.
std::string kind_words(const FileInfo& info) {
  return info.type == FileInfo::Type::directory ? "is a directory" : "not a regular file";
}
std::string kind_reason(const std::string& path, const FileInfo& info) {
  return Status::in_words(kind_words(info), path).reason();
}

// An existing file, for reading only: the run never writes a file it opens so (it replaces
// files through new ones), and a write-open would tell file watchers that it had. Only a
// lent file (the run's own, `lent`) is opened for writing too, and read in place of the file
// it is to become.
bool open_existing_file(std::string_view shown_name, const std::string& path, int channel,
                        int record_length, const std::shared_ptr<LentFile>& lent = nullptr) {
  const LentFile* own = lent.get();
  const std::string& real_path = own != nullptr ? own->path : path;
  FileInfo info;
  // A file of a set read without its lock was opened with the others of its set already.
  PinnedFile pinned;
  if (own == nullptr && take_pinned_file(path, &pinned)) {
    if (pinned.error != 0)
      return refuse(kMissingFile, shown_name, Status(pinned.error, "", path).reason());
    if (!pinned.info.exists())
      return refuse(kMissingFile, shown_name, Status(ENOENT, "", path).reason());
    if (pinned.fd < 0) return refuse(kMissingFile, shown_name, kind_reason(path, pinned.info));
    RecordFile& f = open_channel(channel, pinned.fd, path, record_length, pinned.info.size);
    f.read_only = true;
    f.identity = pinned.info;
    return true;
  }
  // A lent file is the run's own, made as a regular file: only what the descriptor shows
  // is looked at. Any other file is looked at before it is opened, so that nothing but a
  // regular file is ever opened.
  if (own == nullptr) {
    if (real_path.empty()) return refuse(kMissingFile, shown_name);
    if (const int error = directories().stat_path(real_path, true, &info); error != 0) {
      return refuse(kMissingFile, shown_name, Status(error, "", path).reason());
    }
    // An absent file is what the message says; anything else there gets its reason.
    if (!info.exists()) return refuse(kMissingFile, shown_name, Status(ENOENT, "", path).reason());
    if (!info.regular()) return refuse(kMissingFile, shown_name, kind_reason(path, info));
  }
  bool writable = own != nullptr;
  int fd = -1;
  int error = file_system().open_existing(real_path, writable, &fd);
  if (error != 0 && writable) {
    writable = false;
    error = file_system().open_existing(real_path, false, &fd);
  }
  if (error != 0) return refuse(kMissingFile, shown_name, Status(error, "", path).reason());
  // Looked at again through the descriptor: the name may have changed in between.
  if (const int stat_error = file_system().stat_open(fd, &info);
      stat_error != 0 || !info.regular()) {
    file_system().close(fd);
    return refuse(
        kMissingFile, shown_name,
        stat_error != 0 ? Status(stat_error, "", path).reason() : kind_reason(path, info));
  }
  RecordFile& f = open_channel(channel, fd, path, record_length, info.size);
  f.identity = info;
  f.read_only = !writable || info.read_only();
  f.write_later = !writable && !info.read_only();
  if (own != nullptr) {
    f.lent = lent;
    f.second_open = true;
    f.origin = own->origin;
  }
  return true;
}

}  // namespace

bool make_writable(RecordFile& f) {
  // A scratch copy that still reads the file it stands for becomes a file of its own first.
  if (f.own_fd >= 0) take_own_file(f, true);
  if (!f.read_only) return true;
  if (!f.write_later) return false;
  f.write_later = false;
  int fd = -1;
  if (file_system().open_existing(f.name, true, &fd) != 0) return false;
  // The same file as the one read, or none: the name may lead elsewhere by now.
  FileInfo opened;
  FileInfo read;
  if (file_system().stat_open(fd, &opened) != 0 || file_system().stat_open(f.fd, &read) != 0 ||
      opened.device != read.device || opened.inode != read.inode) {
    file_system().close(fd);
    return false;
  }
  file_system().close(f.fd);
  f.fd = fd;
  f.read_only = false;
  return true;
}

namespace {

// Whether an existing file of the name may be replaced: not read-only, not held open by
// another process. *exists tells whether there is anything at the name; a refusal says
// whether it was the opening or the deleting of the file that is refused, and why.
Status check_replaceable(const std::string& path, bool* exists) {
  FileInfo info;
  *exists = false;
  if (const int error = directories().stat_path(path, false, &info); error != 0) {
    return Status(error, "opening", path);
  }
  if (!info.exists()) return Status();
  *exists = true;
  if (info.type == FileInfo::Type::symlink) return Status();  // the link is replaced
  if (!info.regular()) {
    return Status(0, "opening", path, kind_words(info));
  }
  // A scratch copy that reads this very file would count as another open of it.
  let_go_of(info);
  if (info.read_only()) return Status(0, "deleting", path, "read-only file");
  int handle = -1;
  bool held = false;
  if (const Status claimed = file_locks().claim_exclusive(path, &handle, &held, true);
      claimed.error != 0 || !held) {
    return Status(0, "deleting", path,
                  claimed.why.empty() ? "in use by another process" : claimed.why);
  }
  file_locks().release_exclusive(handle);
  return Status();
}

// check_replaceable, and where it refuses, its message ("Cannot open file", "Cannot delete
// file") and reason.
bool replaceable(std::string_view shown_name, const std::string& path, bool* exists) {
  const Status checked = check_replaceable(path, exists);
  if (checked.ok()) return true;
  return refuse(checked.action == "deleting" ? kCannotDeleteFile : kCannotOpenFile, shown_name,
                checked.reason());
}

// A new file, made beside its target under a private name, replaces the old one at once
// (a layer above that stages new files lends them to the channel instead).
bool open_new_file(std::string_view shown_name, const std::string& path, int channel,
                   int record_length) {
  if (path.empty()) return refuse(kCannotOpenFile, shown_name);
  bool exists = false;
  if (!replaceable(shown_name, path, &exists)) return false;
  std::string staging;
  int fd = -1;
  const int error = create_staging_file(path, &staging, &fd);
  if (error != 0) return refuse_new_file(shown_name, path, exists, error);
  RecordFile& f = open_channel(channel, fd, path, record_length, 0);
  f.write_early = true;
  if (!install_staged_file(path, staging, fd)) {
    file_system().close(fd);
    release_channel(channel);
    directories().remove(staging);
    return refuse(exists ? kCannotDeleteFile : kCannotOpenFile, shown_name,
                  path + ": cannot be replaced");
  }
  return true;
}

}  // namespace

bool refuse_new_file(std::string_view shown_name, const std::string& path, bool exists, int error) {
  // Where no file can be made beside it, the old file could not be deleted either.
  const bool cannot_delete = exists && (error == EACCES || error == EPERM || error == EROFS);
  return refuse(cannot_delete ? kCannotDeleteFile : kCannotOpenFile, shown_name,
                Status(error, "", path).reason());
}

bool may_open_new_file(std::string_view shown_name, const std::string& path, int channel,
                       int record_length, bool* exists) {
  act_on_interrupt();
  *exists = false;
  if (channel < 0 || channel >= kChannelCount || record_length < 1) {
    return refuse(kCannotOpenFile, shown_name);
  }
  close_record_file(channel);
  if (path.empty()) return refuse(kCannotOpenFile, shown_name);
  return replaceable(shown_name, path, exists);
}

void open_lent_file(int channel, const std::shared_ptr<LentFile>& file, int record_length) {
  RecordFile& f = open_channel(channel, file->fd.release(), file->name, record_length, 0);
  f.lent = file;
  f.write_early = true;
}

bool reopen_lent_file(std::string_view shown_name, const std::shared_ptr<LentFile>& file,
                      int channel, int record_length) {
  act_on_interrupt();
  if (channel < 0 || channel >= kChannelCount || record_length < 1) {
    return refuse(kMissingFile, shown_name);
  }
  close_record_file(channel);
  return open_existing_file(shown_name, file->name, channel, record_length, file);
}

StageResult give_back_scratch_copy(int scratch, const LentFile* file, std::string_view shown_name) {
  act_on_interrupt();
  const RecordFile* f = channel_file(scratch);
  if (f == nullptr || file == nullptr || f->lent.get() != file || f->second_open ||
      file->name.empty()) {
    return StageResult::not_here;
  }
  bool exists = false;
  if (!replaceable(shown_name, file->name, &exists)) return StageResult::refused;
  // Given back open, with its buffered records written out.
  close_record_file(scratch);
  return StageResult::staged;
}

void close_channels_at_end() {
  for (int channel = 0; channel < kChannelCount; ++channel) {
    if (channel_file(channel) != nullptr) close_record_file(channel);
  }
}

void settle_removals_at_end() {
  release_pinned_files();
  if (const std::string failed = retry_removals(); !failed.empty()) {
    note_lost_write(failed, failed);
  }
  remove_stale_scratch_files();
}

bool open_record_file(std::string_view name, int channel, int record_length, Opening opening) {
  act_on_interrupt();
  if (channel < 0 || channel >= kChannelCount || record_length < 1) {
    return refuse(opening == Opening::existing ? kMissingFile : kCannotOpenFile, name);
  }
  close_record_file(channel);
  // Cut to its significant length, leading blanks skipped.
  const std::string path = file_system_name(cut_to_significant(name));
  if (opening == Opening::existing) return open_existing_file(name, path, channel, record_length);
  return open_new_file(name, path, channel, record_length);
}

bool open_set_file(std::string_view base_name, std::string_view extension, int channel,
                   int record_length, Opening opening) {
  const std::string name = set_file_name(base_name, extension);
  act_on_interrupt();
  if (channel < 0 || channel >= kChannelCount || record_length < 1) {
    return refuse(opening == Opening::existing ? kMissingFile : kCannotOpenFile, name);
  }
  close_record_file(channel);
  const std::string path = set_file_path(base_name, extension);
  if (opening == Opening::existing) return open_existing_file(name, path, channel, record_length);
  return open_new_file(name, path, channel, record_length);
}

int read_record(int channel, int k, char* destination, int n, OnFailure on_failure) {
  act_on_interrupt();
  RecordFile* f = channel_file(channel);
  int status = kDone;
  std::string description;
  std::string why;  // the reason, after the file and the record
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
      const std::uint64_t n = f->size / static_cast<std::uint64_t>(f->length);
      const std::string records = std::to_string(n) + (n == 1 ? " record" : " records");
      // A record that should be there because the header counts it: the count is wrong.
      if (f->claimed_records >= k) {
        why = "record 1: count " + std::to_string(f->claimed_records) + " but " + records;
      } else {
        why = "record " + std::to_string(k) + ": the file ends after " + records;
      }
    } else if (n < 1 || static_cast<std::uint64_t>(n) >
                            std::min<std::uint64_t>(f->length, f->size - offset)) {
      status = kShortRecord;
      description = "record " + std::to_string(k) + " of " + f->name + " is too short";
      why = "record " + std::to_string(k) + ": " + std::to_string(f->size - offset) +
            " bytes, short of " + std::to_string(n);
    } else if (const int error = read_span(*f, offset, destination, n); error != 0) {
      status = kRefused;
      description = failed_on(error, "reading", f->name);
      why = "record " + std::to_string(k) + ": " + error_text(error);
      // A scratch copy that reads its principal file fails as the copy of that file would
      // have: the run cannot go on without its records.
      if (f->own_fd >= 0) on_failure = OnFailure::error_stop;
    }
  }
  if (on_failure == OnFailure::status_at_end && status != kNoRecord && status != kShortRecord) {
    on_failure = OnFailure::error_stop;
  }
  if (status != kDone && on_failure == OnFailure::error_stop) {
    const std::string reason = f == nullptr ? description : source_name(*f) + ": " + why;
    stop_on_failure(status == kNoRecord ? kRefused : status, description, reason);
  }
  return status;
}

int read_record_run(int channel, int first, std::string_view* records) {
  act_on_interrupt();
  *records = {};
  RecordFile* f = channel_file(channel);
  if (f == nullptr) return kRefused;
  if (first < 1) return kBadRecordNumber;
  const int error =
      read_whole_records(*f, static_cast<std::uint64_t>(first - 1) * f->length, records);
  if (error == 0) return kDone;
  // The search reads up to the end of the file: a refused read is not that end.
  stop_on_failure(kRefused, failed_on(error, "reading", f->name),
                  source_name(*f) + ": record " + std::to_string(first) + ": " + error_text(error));
  return kRefused;
}

void note_claimed_records(int channel, int count) {
  if (RecordFile* f = channel_file(channel); f != nullptr) f->claimed_records = count;
}

std::string source_name_of(int channel) {
  const RecordFile* f = channel_file(channel);
  return f == nullptr ? "channel " + std::to_string(channel) : source_name(*f);
}

void write_record(int channel, int k, const char* source, int n) {
  act_on_interrupt();
  RecordFile* f = channel_file(channel);
  if (f == nullptr) {
    const std::string description = "channel " + std::to_string(channel) + " is not open";
    stop_on_failure(kRefused, description, description);
  }
  // Named only where a write fails: a run writes every record of a set.
  const auto record = [&] { return f->name + ": record " + std::to_string(k) + ": "; };
  if (k < 1) {
    stop_on_failure(kBadRecordNumber,
                    "record number " + std::to_string(k) + " below 1 in " + f->name,
                    record() + "record number below 1");
  }
  if (n > f->length || n < 0) {
    stop_on_failure(
        kShortRecord, "record longer than " + std::to_string(f->length) + " bytes for " + f->name,
        record() + std::to_string(n) + " bytes for records of " + std::to_string(f->length));
  }
  if (!make_writable(*f)) {
    stop_on_failure(kRefused, "file is read-only: " + f->name, f->name + ": read-only file");
  }
  write_record_bytes(*f, static_cast<std::uint64_t>(k - 1) * f->length, source,
                     static_cast<std::size_t>(n));
}

void cut_record_file(int channel, std::uint64_t size) {
  act_on_interrupt();
  RecordFile* f = channel_file(channel);
  if (f == nullptr) {
    const std::string description = "channel " + std::to_string(channel) + " is not open";
    stop_on_failure(kRefused, description, description);
  }
  if (size >= f->size) return;
  if (!make_writable(*f)) {
    stop_on_failure(kRefused, "file is read-only: " + f->name, f->name + ": read-only file");
  }
  cut_file(*f, size);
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

int close_record_file(int channel, Disposition disposition, OnFailure on_failure) {
  RecordFile* f = channel_file(channel);
  if (f == nullptr) return kDone;
  // A scratch copy that is kept must hold its records; one that goes lets go of the file it
  // read (never written, nothing of it is buffered).
  if (f->own_fd >= 0) take_own_file(*f, disposition == Disposition::keep);
  const bool remove =
      disposition == Disposition::remove || (disposition == Disposition::none && f->scratch);
  const bool ending = process_is_ending();
  const std::shared_ptr<LentFile> lent = f->lent;
  if (!remove && !(ending && lent != nullptr)) {
    flush_block(*f);
    // A lent file goes back to its owner open (who flushes it when it will).
    if (lent != nullptr && !f->second_open && !lent->removed && !lent->fd.open()) {
      lent->origin = f->origin;
      lent->fd.reset(f->fd);
      release_channel(channel);
      return kDone;
    }
  }
  const std::string path = lent != nullptr ? lent->path : f->name;
  if (lent != nullptr && !f->origin.empty()) lent->origin = f->origin;
  const bool scratch = f->scratch;
  const bool is_lent = lent != nullptr;
  const bool written = f->written;
  const std::string name = f->name;
  int error = 0;
  // A scratch file goes while still locked; any other file after its own descriptor is
  // closed, since that descriptor would count as another open of it.
  if (remove && !is_lent && scratch) {
    // A scratch file that will not go now is tried again at the end of the process.
    if (const int e = directories().remove(path); e != 0 && e != ENOENT) remove_at_end(path);
  }
  const int fd = f->fd;
  release_channel(channel);
  const int close_error = file_system().close(fd);
  if (remove && !is_lent && !scratch) error = remove_file(path);
  if (close_error != 0 && written && !remove) {
    if (ending) {
      const Status failure(close_error, "closing", name);
      note_lost_write(failure.message(), failure.reason());
    } else {
      const Status failure(close_error, "closing", name);
      stop_on_failure(kRefused, failure.message(), failure.reason());
    }
  }
  if (remove && is_lent) {
    lent->removed = true;
    if (const int e = directories().remove(path); e != 0 && e != ENOENT) remove_at_end(path);
  }
  if (error != 0) {
    if (on_failure == OnFailure::give_status || ending) return kRefused;
    const Status failure(error, "deleting", name);
    stop_on_failure(kRefused, failure.message(), failure.reason());
  }
  return kDone;
}

}  // namespace kitprune
