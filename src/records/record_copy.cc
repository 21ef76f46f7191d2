// Copying a whole record file from one channel to another.
#include <memory>

#include "records/channel_table.h"
#include "records/platform.h"
#include "records/record_file.h"
#include "run/console.h"

namespace kitprune {

int copy_record_file(int source, int target) {
  act_on_interrupt();
  RecordFile* from = channel_file(source);
  if (from == nullptr) return 1;
  const int length = from->length;
  std::string name;
  if (!file_name_of(target, &name)) return 1;
  RecordFile* to = channel_file(target);
  if (to->scratch || to->staged) {
    // A private file is emptied where it is: it keeps its name, its lock and its kind.
    reset_file(*to, length);
  } else {
    if (close_record_file(target, Disposition::remove, Want::status) != 0) return 1;
    if (!open_record_file(name, target, length, 1)) return 1;
    to = channel_file(target);
  }
  to->origin = source_name(*from);
  // Whole records only, moved in whole blocks, so that each block is one read and one
  // write straight between the files: the target ends with records 1 to n of the source,
  // and a record cut short by the end of the source, or a refused read, fails the copy
  // after the records before it.
  const std::uint64_t record = static_cast<std::uint64_t>(length);
  const std::uint64_t whole = from->size / record * record;
  auto transfer = std::make_unique<char[]>(kBlockSize);
  for (std::uint64_t offset = 0; offset < whole;) {
    act_on_interrupt();
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, whole - offset));
    if (const int error = read_span(*from, offset, transfer.get(), n); error != 0) {
      report_reason(source_name(*from) + ": " + error_text(error));
      // Only the records read whole before the failure stay in the target.
      cut_file(*to, offset / record * record);
      return 1;
    }
    if (to->read_only) {
      report_reason(to->name + ": read-only file");
      error_stop("IO", 9, "file is read-only: " + to->name);
    }
    write_span(*to, offset, transfer.get(), n);
    offset += n;
  }
  if (whole == from->size) return 0;
  report_reason(source_name(*from) + ": " + std::to_string(from->size - whole) +
                " bytes after the last whole record of " + std::to_string(length));
  return 1;
}

}  // namespace kitprune
