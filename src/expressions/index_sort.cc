#include "expressions/index_sort.h"

#include <algorithm>
#include <cstring>

#include "console/console.h"
#include "expressions/index_file.h"
#include "records/channel_table.h"
#include "records/record_file.h"

namespace kitprune {
namespace {

constexpr int kSlotLength = kB05Length;

struct Range {
  int low;
  int high;
};

// Fixed storage sized for the limit, so that the sort never allocates; it lives on the stack
// of one sort. Slot k of the index table is table[k - 1]; slot 1 (the header's place) is
// never used. Every pending range has at least two slots and the ranges are disjoint, so the
// stack of ranges cannot overflow.
class SortTable {
 public:
  char* slot(int k) { return table_[k - 1]; }

  // Quicksort of slots first to last: the middle slot's copy is the pivot, the right part of
  // each partition waits on the stack while the left part is continued at once.
  void quicksort(int first, int last, int key_length) {
    int depth = 0;
    pending_[depth++] = {first, last};
    while (depth > 0) {
      const Range range = pending_[--depth];
      const int l = range.low;
      int r = range.high;
      do {
        int i = l;
        int j = r;
        std::memcpy(pivot_, slot((l + r) / 2), kSlotLength);
        do {
          while (key_less(slot(i), pivot_, key_length)) ++i;
          while (key_less(pivot_, slot(j), key_length)) --j;
          if (i <= j) {
            // Also when i == j: the steps past the slot are what end the pass.
            exchange_slots(i, j);
            ++i;
            --j;
          }
        } while (i <= j);
        if (i < r) pending_[depth++] = {i, r};
        r = j;
      } while (l < r);
    }
  }

 private:
  // memcmp compares as unsigned bytes, as the key order requires.
  static bool key_less(const char* a, const char* b, int key_length) {
    return std::memcmp(a, b, static_cast<std::size_t>(key_length)) < 0;
  }
  void exchange_slots(int i, int j) {
    std::memcpy(exchange_, slot(i), kSlotLength);
    std::memcpy(slot(i), slot(j), kSlotLength);
    std::memcpy(slot(j), exchange_, kSlotLength);
  }

  char table_[kIndexTableSlots][kSlotLength];
  Range pending_[kIndexTableSlots];
  char pivot_[kSlotLength];
  char exchange_[kSlotLength];
};

}  // namespace

void sort_expression_index(int index, int key_length, int& status) {
  const int n = read_record_count(index);
  if (n <= 2) return;
  if (n > kIndexTableSlots) {
    show_fixed_message(kTooManyElements);
    const RecordFile* file = channel_file(index);
    report_reason((file != nullptr ? file->name : std::string("the index")) + ": " +
                  std::to_string(n - 1) + " entries, and the sort holds at most " +
                  std::to_string(kIndexTableSlots - 1));
    status = 1;
    return;
  }
  status = 0;
  // A key longer than a slot would reach into the next one.
  key_length = std::clamp(key_length, 0, kSlotLength);
  SortTable table;
  for (int k = 2; k <= n; ++k) {
    read_record(index, k, table.slot(k), kSlotLength, OnFailure::error_stop);
  }
  table.quicksort(2, n, key_length);
  for (int k = 2; k <= n; ++k) write_record(index, k, table.slot(k), kSlotLength);
}

}  // namespace kitprune
