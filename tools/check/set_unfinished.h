// What a run that died left beside a set, as findings of kitset check: "unfinished" for a
// replacement that a record describes, then a "record-entry" for each of its entries (what
// stands at its target, staging and set-aside names), "needed" for a hidden file that the
// record still needs, "leftover" for a hidden file that no record needs, and "generation"
// for a kept generation that cannot be used. They depend on the set, not on who looks: a
// record is read as its owner reads it, a generation judged against the set's owner. The
// one place where kitset reads what the record layer tells about it.
#ifndef KITPRUNE_TOOLS_CHECK_SET_UNFINISHED_H_
#define KITPRUNE_TOOLS_CHECK_SET_UNFINISHED_H_

#include <string>
#include <vector>

#include "check/set_check.h"

namespace kitprune::kitset {

std::vector<Finding> unfinished_findings(const std::string& base);
// The note where this user may not look into the set's kept generation (its description is
// private to the set's owner), or nothing.
std::vector<Finding> unfinished_notes(const std::string& base);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_CHECK_SET_UNFINISHED_H_
