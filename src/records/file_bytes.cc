// The size and the bytes of a channel's open file, for a reader above the record layer that
// looks at a file as it stands rather than record by record.
#include <cerrno>

#include "records/channel_table.h"
#include "records/record_file.h"

namespace kitprune {

bool file_size_of(int channel, std::uint64_t* size) {
  const RecordFile* f = channel_file(channel);
  if (f == nullptr) return false;
  *size = f->size;
  return true;
}

int read_file_bytes(int channel, std::uint64_t offset, char* destination, std::size_t n) {
  RecordFile* f = channel_file(channel);
  if (f == nullptr) return EBADF;
  return read_span(*f, offset, destination, n);
}

}  // namespace kitprune
