// What every verb that works on a set does first: whether the set is there (a set that
// cannot be looked at ends kitset), and the set taken under its lock with what an earlier
// run left unfinished completed.
#ifndef KITPRUNE_TOOLS_VERBS_SET_TAKING_H_
#define KITPRUNE_TOOLS_VERBS_SET_TAKING_H_

#include <string>
#include <string_view>
#include <vector>

#include "transaction/transaction.h"

namespace kitprune::kitset {

// Whether some file of the set is there. A file that cannot even be looked at (a directory
// that may not be searched) ends kitset with its reason: the set cannot be read.
bool set_is_there(const std::string& base);
// Ends kitset: no file of the set is there, and `more`.
[[noreturn]] void fail_not_there(const std::string& base, std::string_view more = {});
// Takes the set's lock into `locks` (main's, held to the end of the process), so that no
// kitprune run works on the set meanwhile, and completes what an earlier run left unfinished
// of a replacement of the set; the lines say what was done. Where no lock can be made (a
// directory that cannot be written) the set goes on without one, unless a replacement is
// left there unfinished.
std::vector<std::string> take_set(const std::string& base, SetLocks& locks,
                                  bool trust_owner = false);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_VERBS_SET_TAKING_H_
