// Copying a whole record file, or a run of its records, from one channel to another.
#include <memory>

#include "console/console.h"
#include "platform/platform.h"
#include "records/channel_table.h"
#include "records/record_file.h"

namespace kitprune {
namespace {

[[noreturn]] void refuse_read_only(const RecordFile& to) {
  report_reason(to.name + ": read-only file");
  error_stop("IO", 9, "file is read-only: " + to.name);
}

// The reason for a file whose end cuts a record short: where it holds not even one whole
// record, it says so rather than point behind a record that is not there.
void report_cut_short(const std::string& name, std::uint64_t size, std::uint64_t record) {
  const std::uint64_t whole = size / record * record;
  if (whole == 0) {
    report_reason(name + ": cut short: " + std::to_string(size) +
                  " bytes, not one whole record of " + std::to_string(record));
    return;
  }
  report_reason(name + ": " + std::to_string(size - whole) +
                " bytes after the last whole record of " + std::to_string(record));
}

}  // namespace

int copy_record_file(int source, int target) {
  act_on_interrupt();
  RecordFile* from = channel_file(source);
  if (from == nullptr) return 1;
  const int length = from->length;
  std::string name;
  if (!file_name_of(target, &name)) return 1;
  RecordFile* to = channel_file(target);
  if (to->scratch || to->lent != nullptr) {
    // A private file is emptied where it is: it keeps its name, its lock and its kind.
    reset_file(*to, length);
  } else {
    if (close_record_file(target, Disposition::remove, OnFailure::give_status) != 0) return 1;
    if (!open_record_file(name, target, length, Opening::new_file)) return 1;
    to = channel_file(target);
  }
  to->origin = source_name(*from);
  // Whole records only, moved straight between the files: the target ends with records 1 to
  // n of the source, and a record cut short by the end of the source, or a refused read,
  // fails the copy after the records before it.
  const std::uint64_t record = static_cast<std::uint64_t>(length);
  const std::uint64_t whole = from->size / record * record;
  if (whole > 0 && !make_writable(*to)) refuse_read_only(*to);
  if (const std::uint64_t copied = copy_span(*from, 0, *to, 0, whole); copied < whole) {
    cut_file(*to, copied / record * record);
    return 1;
  }
  if (whole == from->size) return 0;
  report_cut_short(source_name(*from), from->size, record);
  return 1;
}

int take_as_scratch_copy(int source, int scratch) {
  act_on_interrupt();
  RecordFile* from = channel_file(source);
  RecordFile* to = channel_file(scratch);
  if (from == nullptr || to == nullptr || source == scratch || !to->scratch ||
      to->lent != nullptr || to->own_fd >= 0 || to->size != 0 || from->lent != nullptr ||
      from->scratch || from->written || from->own_fd >= 0) {
    return copy_record_file(source, scratch);
  }
  const std::uint64_t record = static_cast<std::uint64_t>(from->length);
  const std::uint64_t size = from->size;
  const std::uint64_t whole = size / record * record;
  to->own_fd = to->fd;
  to->fd = from->fd;
  to->length = from->length;
  to->size = whole;
  to->identity = from->identity;
  to->origin = source_name(*from);
  to->block_start = UINT64_MAX;
  to->block_valid = 0;
  to->dirty_from = to->dirty_to = 0;
  // The descriptor is the scratch copy's now.
  release_channel(source);
  if (whole == size) return 0;
  report_cut_short(to->origin, size, record);
  return 1;
}

void watch_copies(int channel, CopyWatcher watcher) {
  if (RecordFile* f = channel_file(channel); f != nullptr) f->copy_watcher = std::move(watcher);
}

bool copy_watched(int channel) {
  const RecordFile* f = channel_file(channel);
  return f != nullptr && f->copy_watched;
}

int copy_records(int source, int first, int target, int at, int count) {
  act_on_interrupt();
  RecordFile* from = channel_file(source);
  RecordFile* to = channel_file(target);
  if (from == nullptr || to == nullptr || first < 1 || at < 1) return 1;
  const std::uint64_t record = static_cast<std::uint64_t>(from->length);
  const std::uint64_t start = static_cast<std::uint64_t>(first - 1) * record;
  const std::uint64_t whole = start < from->size ? (from->size - start) / record : 0;
  const bool to_the_end = count < 0;
  const std::uint64_t records = to_the_end ? whole : static_cast<std::uint64_t>(count);
  if (records > whole || record != static_cast<std::uint64_t>(to->length)) return 1;
  const std::uint64_t bytes = records * record;
  if (bytes > 0 && !make_writable(*to)) refuse_read_only(*to);
  const std::uint64_t to_offset = static_cast<std::uint64_t>(at - 1) * record;
  // Appended without a gap, as records are written.
  if (to_offset > to->size) return 1;
  const std::uint64_t copied = copy_span(*from, start, *to, to_offset, bytes);
  if (copied < bytes) {
    cut_file(*to, to_offset + copied / record * record);
    return 1;
  }
  // A record cut short by the end of the source is a record that cannot be read whole.
  if (!to_the_end || start + bytes == from->size) return 0;
  report_reason(source_name(*from) + ": record " + std::to_string(first + records) +
                ": cannot be read");
  return 1;
}

}  // namespace kitprune
