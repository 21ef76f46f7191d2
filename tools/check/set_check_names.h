// The findings of kitset check about names and numbers that do more than a user may think:
// two applications of one number (a removal of either takes the commands of both) and an
// application name that the run carries twice (a removal by that name takes the first).
#ifndef KITPRUNE_TOOLS_CHECK_SET_CHECK_NAMES_H_
#define KITPRUNE_TOOLS_CHECK_SET_CHECK_NAMES_H_

#include <memory>

#include "check/set_check.h"

namespace kitprune::kitset {

class SetReader;
struct ApplicationRecord;

// The application run of the set, walked twice: a "number-shared" finding for each
// application whose number an earlier one of the run carries (a number that commands of
// kind 25 or 26 carry), a "name-repeated" one for each whose name (as kitprune compares
// names: its 20 columns, leading and trailing blanks aside) an earlier one carries. What it
// holds does not grow with the number of applications beyond a filter of fixed size and the
// names that pass it twice.
class ApplicationRepeats {
 public:
  ApplicationRepeats();
  ~ApplicationRepeats();
  ApplicationRepeats(const ApplicationRepeats&) = delete;
  ApplicationRepeats& operator=(const ApplicationRepeats&) = delete;

  // The first walk, shared with the check's own: each application of the run in order.
  void see(const ApplicationRecord& a);
  // The second walk, of its own, and the findings.
  void report(SetReader& set, const FindingSink& found);

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_CHECK_SET_CHECK_NAMES_H_
