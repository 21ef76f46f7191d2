#include "expressions/index_file.h"

#include "records/fields.h"
#include "records/record_file.h"

namespace kitprune {
namespace {

const Layout& count_layout() {
  static constexpr Layout layout("(I4)");
  return layout;
}

const Layout& entry_layout() {
  static constexpr Layout layout("(A16, 2I4)");
  return layout;
}

// The header of an index: the count in columns 1-4, blanks up to the record length.
void write_index_header(int index, int count) {
  FixedText header(kB05Length);
  encode_fields(count_layout(), {count}, header);
  write_record(index, 1, header);
}

}  // namespace

int read_record_count(int channel) {
  // The shortest record holding a count is the 16-character text the stage writes, and
  // every file's record is at least that long.
  FixedText header(16);
  read_record(channel, 1, header, OnFailure::error_stop);
  int count = 0;
  decode_fields(count_layout(), header.view(), {&count}, OnFailure::error_stop, {channel, 1});
  note_claimed_records(channel, count);
  return count;
}

IndexEntry read_index_entry(int index, int k) {
  FixedText record(kB05Length);
  read_record(index, k, record, OnFailure::error_stop);
  IndexEntry entry;
  decode_fields(entry_layout(), record.view(), {&entry.name, &entry.kind, &entry.source},
                OnFailure::error_stop, {index, k});
  return entry;
}

void append_index_entries(int source, int index, int kind) {
  const int n = read_record_count(source);
  if (n == 1) return;
  int m = read_record_count(index);
  FixedText name(kNameFieldLength);
  FixedText entry(kB05Length);
  for (int i = 2; i <= n; ++i) {
    read_record(source, i, name, OnFailure::error_stop);
    ++m;
    encode_fields(entry_layout(), {name.view(), kind, i}, entry);
    write_record(index, m, entry);
  }
  // Reached also for a count of 0 or below, which rewrites the header unchanged.
  write_index_header(index, m);
}

}  // namespace kitprune
