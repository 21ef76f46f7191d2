// The pairing of diff's items as two sets are read side by side: a shortest edit of each
// kind's items in file order, holding only what is read ahead and what has no partner yet,
// or, where that would be too much, ranges of records in which the two sets part.
#ifndef KITPRUNE_TOOLS_DIFF_DIFF_MATCH_H_
#define KITPRUNE_TOOLS_DIFF_DIFF_MATCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "diff/diff_items.h"

namespace kitprune::kitset {

// Records of one side of a range: first and last record, none when count is 0.
struct Side {
  std::uint64_t first = 0, last = 0, count = 0;
  void add(std::uint64_t record) {
    if (count++ == 0) first = record;
    last = record;
  }
};

struct Range {
  std::string file;
  Side a, b;
};

struct Change {
  std::uint64_t order;  // of the item in B
  Item a, b;
};

// What one kind's comparison found, in the order it is shown.
struct KindResult {
  std::vector<Item> only_a, only_b;
  std::vector<Change> changes;
  std::vector<Range> ranges;
  std::size_t held() const { return only_a.size() + only_b.size() + changes.size(); }
};

// Aligns the items of one kind of the two sets as they are read: the longest run of items
// that both hold alike in the same order is kept; of the rest, an item that the other set
// holds alike elsewhere is no difference, and within a stretch between two kept items the
// k-th item of a key in B pairs with the k-th of that key in A (a change). Adds to *result
// what only one of them holds (in the order read) and the changes (in B's order); false,
// and *result as it was, when more than `budget` items would be held at once or the sets
// part for longer than the window of items looked at.
bool match_items(ItemCursor& in_a, ItemCursor& in_b, ItemKind kind, std::size_t budget,
                 KindResult* result);

// The kind compared as ranges: the two sequences of items read side by side; where they
// part, the nearest place where they meet again (within `window` items ahead on each side)
// ends a range of records of `file` that differ. The ranges go to result->ranges.
void match_ranges(ItemCursor& in_a, ItemCursor& in_b, ItemKind kind, const std::string& file,
                  std::size_t window, KindResult* result);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_DIFF_DIFF_MATCH_H_
