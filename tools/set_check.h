// The consistency check of a file set: what in its six files kitprune would trip over,
// or silently mistreat, and what it would report.
#ifndef KITPRUNE_TOOLS_SET_CHECK_H_
#define KITPRUNE_TOOLS_SET_CHECK_H_

#include <string>
#include <vector>

#include "set_dump.h"

namespace kitprune::kitset {

struct CheckResult {
  // Faults of the set, one line each: "qv3.b02: record 5: ...". A set that kitprune has
  // written from a set without findings has none either.
  std::vector<std::string> findings;
  // Information that is no fault: records kitprune passes over, and the ambiguous
  // expressions that it would report for this set. Each begins with "note: ".
  std::vector<std::string> notes;

  bool clean() const { return findings.empty(); }
};

// Checks the set of the base name. Reads through the record layer and never ends the
// process; the ambiguity report comes from kitprune's own rebuild of the expression index,
// made in a scratch file (FOR032, or the file that the environment variable "32" names)
// that is deleted again, and only when the ".b02" and ".b03" files are sound enough for
// kitprune to read them without stopping.
CheckResult check_set(const std::string& base);
// The same for a set already read.
CheckResult check_image(const SetImage& image);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_SET_CHECK_H_
