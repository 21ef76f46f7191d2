// The open channels and their block buffers: the inside of the record layer.
#ifndef KITPRUNE_RECORDS_CHANNEL_TABLE_H_
#define KITPRUNE_RECORDS_CHANNEL_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "records/record_state.h"

namespace kitprune {

RecordFile* channel_file(int channel);
// The file a reason on standard error names for the channel's records: the file they were
// copied from (a principal file behind a scratch copy), else the channel's own.
inline const std::string& source_name(const RecordFile& f) {
  return f.origin.empty() ? f.name : f.origin;
}
// REQUIRES: the channel is closed and in range.
RecordFile& open_channel(int channel, int fd, std::string name, int record_length,
                         std::uint64_t size);
// A file opened for reading only although its mode allows writing is opened again, for
// writing, at its first write: false when it cannot be written (read_only stays).
bool make_writable(RecordFile& f);
// A scratch copy that stands in for the file it was filled from (own_fd set) becomes a file
// of its own: with keep_records its records are copied into it first (a read that fails
// there is the error stop), else it is empty. It reads the other file no longer.
void take_own_file(RecordFile& f, bool keep_records);
// Every scratch copy that still reads this file becomes a file of its own, so that this
// process holds the file open no more (its replacement claims it).
void let_go_of(const FileInfo& file);
// Forgets the channel (the caller has dealt with the descriptor).
void release_channel(int channel);
// The open file of channel `from` goes to channel `to` (REQUIRES: closed and in range),
// descriptor, buffer and all; `from` is closed.
void move_channel(int from, int to);

// Reads n bytes at offset (REQUIRES: within size) through the block buffer; an errno value
// on failure. A failing write-back of the buffer is the error stop.
int read_span(RecordFile& f, std::uint64_t offset, char* destination, std::size_t n);
// The whole records from byte `offset` on (REQUIRES: a record's start), as many as one large
// read gives, as a view valid until the next read or write of the file: empty at the end of
// the file, where a record cut short is not among them. An errno value on failure.
int read_whole_records(RecordFile& f, std::uint64_t offset, std::string_view* records);
// Writes one record at offset: n bytes, blank-padded to the record length.
void write_record_bytes(RecordFile& f, std::uint64_t offset, const char* source, std::size_t n);
// Writes n raw bytes at offset through the block buffer.
void write_span(RecordFile& f, std::uint64_t offset, const char* source, std::size_t n);
// Writes the buffered block out; a failure is the error stop (while the process is already
// ending, a noted lost write).
void flush_block(RecordFile& f);
// A write that failed while the process was already ending, when it could not stop the
// process at once: noted, and taken (once) after every channel is closed. The reason of the
// first one goes to standard error at once.
void note_lost_write(const std::string& description, const std::string& reason);
std::string take_lost_write();
// Empties the file in place (a private scratch or staging file being filled anew). A file
// that is empty already is not cut: on some file systems a file cut to nothing is written
// out when it is closed, even when it is deleted.
void reset_file(RecordFile& f, int record_length);
// Copies n bytes at from_offset of `from` to to_offset of `to` (REQUIRES: within from's
// size; to_offset not beyond to's size; two different files). The kernel moves them where
// it can, else they go through 16 KiB blocks. Gives the bytes copied: n, or fewer when a
// read of the source failed. A refused write is the error stop.
std::uint64_t copy_span(RecordFile& from, std::uint64_t from_offset, RecordFile& to,
                        std::uint64_t to_offset, std::uint64_t n);
// Cuts the file to its first `size` bytes (what is buffered beyond them is dropped).
void cut_file(RecordFile& f, std::uint64_t size);

// A file of the run's own (a scratch or staging file) that could not be removed when it
// was done with: it is tried again at the end of the process.
void remove_at_end(const std::string& path);
// Tries the removals put off so far again; gives the name of the first that still fails,
// with the reason, or an empty text.
std::string retry_removals();

// Deletes a file that is not a scratch file: refused while another process holds it open
// or when it is read-only.
int remove_file(const std::string& path);

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_CHANNEL_TABLE_H_
