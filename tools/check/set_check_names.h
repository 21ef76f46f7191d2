// The findings of kitset check about names and numbers that do more than a user may think:
// two applications of one number (a removal of either takes the commands of both) and an
// application name that the run carries twice (a removal by that name takes the first).
#ifndef KITPRUNE_TOOLS_CHECK_SET_CHECK_NAMES_H_
#define KITPRUNE_TOOLS_CHECK_SET_CHECK_NAMES_H_

#include "check/set_check.h"

namespace kitprune::kitset {

class SetReader;

// Walks the application run of the set: a "number-shared" finding for each application
// whose number an earlier one of the run carries (a number that commands of kind 25 or 26
// carry), a "name-repeated" one for each whose name
// (as kitprune compares names: its 20 columns, leading and trailing blanks aside) an earlier
// one carries. What it holds does not grow with the number of applications beyond a
// filter of fixed size and the names that pass it twice.
void application_repeats(SetReader& set, const FindingSink& found);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_CHECK_SET_CHECK_NAMES_H_
