// The comparison of two sets item by item (kitset diff): applications by name, commands by
// name, kind and application, menus by name, index entries by name and kind and by what
// they point at, records that fall outside all that by their bytes, header records by the
// columns after the record count, and the ".b04" and ".b06" records by position. Record
// numbers alone are no difference: a set and a copy with the same items in other places
// hold the same items.
//
// The two sets are read side by side, a record at a time. Items of one kind pair up as they
// come; what is held is only what has not paired yet and the changes found. Where that grows
// beyond kHeldItems for one kind (very many differences, or items moved far), the kind is
// compared again as ranges of records instead ("~ app range b01 a=F-L b=F-L").
#ifndef KITPRUNE_TOOLS_DIFF_SET_DIFF_H_
#define KITPRUNE_TOOLS_DIFF_SET_DIFF_H_

#include <string>

#include "reading/set_dump.h"
#include "reading/set_reader.h"

namespace kitprune::kitset {

// At most this many differences of one ".b04" or ".b06" file are shown; a count stands
// for the rest.
inline constexpr int kShownRecordDifferences = 10;
// The items of one kind that are held at once (not yet paired, or changed).
inline constexpr std::size_t kHeldItems = 8000;
// The items that the range comparison looks ahead for a record the two sets share again.
inline constexpr std::size_t kRangeWindow = 4096;

// Shows the differences of the sets, as lines or as one JSON object: the number of
// differences shown, or a failure, in words, where a record cannot be read.
// REQUIRES: dump_trouble() of both is empty.
struct SetDifferences {
  long long count = 0;
  Status status;
};
SetDifferences diff_sets(SetReader& a, SetReader& b, bool json, const Emit& emit);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_DIFF_SET_DIFF_H_
