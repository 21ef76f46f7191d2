// The sort of the expression index by name, in a fixed table in memory.
#ifndef KITPRUNE_EXPRESSIONS_INDEX_SORT_H_
#define KITPRUNE_EXPRESSIONS_INDEX_SORT_H_

namespace kitprune {

// The largest index, header record included, that the sort's table holds.
inline constexpr int kIndexTableSlots = 3000;

// Puts the entries of the index channel (".b05", record length 24) in ascending order of
// their first key_length characters, compared as unsigned bytes, and writes them back over
// the same records. Sets status to 0 when sorted; to 1, with "Too many elements for
// dimensions of vectors" and the file untouched, when the index has more than 3000 records;
// leaves it alone when there are fewer than two entries. The order given to equal keys is
// part of the result: the check reports equal names in that order.
void sort_expression_index(int index, int key_length, int& status);

}  // namespace kitprune

#endif  // KITPRUNE_EXPRESSIONS_INDEX_SORT_H_
