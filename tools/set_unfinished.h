// What a run that died left beside a set, as findings of kitset check: "unfinished" for a
// replacement that a record describes, then a "record-entry" for each of its entries (what
// stands at its target, staging and set-aside names), "leftover" for a leftover hidden
// file. The one place where kitset reads what the record layer tells about it.
#ifndef KITPRUNE_TOOLS_SET_UNFINISHED_H_
#define KITPRUNE_TOOLS_SET_UNFINISHED_H_

#include <string>
#include <vector>

#include "set_check.h"

namespace kitprune::kitset {

std::vector<Finding> unfinished_findings(const std::string& base);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_SET_UNFINISHED_H_
