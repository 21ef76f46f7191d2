// The comparison of two sets item by item (kitset diff): applications by name, commands by
// name, kind and application, menus by name, index entries by name and kind and by what
// they point at, records that fall outside all that by their bytes, header records by the
// columns after the record count, and the ".b04" and ".b06" records by position. Record
// numbers alone are no difference: a set and a copy with the same items in other places
// hold the same items.
#ifndef KITPRUNE_TOOLS_SET_DIFF_H_
#define KITPRUNE_TOOLS_SET_DIFF_H_

#include <string>
#include <vector>

#include "set_dump.h"

namespace kitprune::kitset {

// At most this many differences of one ".b04" or ".b06" file are shown; a count stands
// for the rest.
inline constexpr int kShownRecordDifferences = 10;

struct SetDifference {
  // Lines in order, each "- " (only in A), "+ " (only in B) or "~ " (changed).
  std::vector<std::string> lines;
  // The same as JSON values: item objects with "item" first ("app", "cmd", ...); a change
  // as {"item":..,"a":{..},"b":{..}}.
  std::vector<std::string> only_a, only_b, changed;

  bool same() const { return lines.empty(); }
};

// REQUIRES: every file of both sets is present and was read.
SetDifference diff_sets(const SetImage& a, const SetImage& b);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_SET_DIFF_H_
