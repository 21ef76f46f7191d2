// The expression index (".b05" file): one entry per command of the ".b02" file and per menu
// of the ".b03" file, giving its name field, its kind and the record it came from.
#ifndef KITPRUNE_EXPRESSIONS_INDEX_FILE_H_
#define KITPRUNE_EXPRESSIONS_INDEX_FILE_H_

#include "base/text.h"

namespace kitprune {

// Entry kinds written into the index.
inline constexpr int kCommandEntry = 1;
inline constexpr int kMenuEntry = 8;

// Columns 1-16 of a command, menu or index record: the name and the variant character.
inline constexpr int kNameFieldLength = 16;

// One index entry as it stands in records 2 to record count of the ".b05" file.
struct IndexEntry {
  FixedText name{kNameFieldLength};
  int kind = 0;
  int source = 0;  // record number in the ".b02" or ".b03" file
};

// The record count in columns 1-4 of record 1 of a ".b02", ".b03" or ".b05" file. The read
// and the decode ask for no status: a failure is the error stop.
int read_record_count(int channel);

// Record k of the index channel, decoded; a failure is the error stop.
IndexEntry read_index_entry(int index, int k);

// Appends one entry of the given kind for each data record of source behind the entries
// the index already holds, then rewrites the index's record count. A source whose count is
// exactly 1 leaves the index untouched.
void append_index_entries(int source, int index, int kind);

}  // namespace kitprune

#endif  // KITPRUNE_EXPRESSIONS_INDEX_FILE_H_
