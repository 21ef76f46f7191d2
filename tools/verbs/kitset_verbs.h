// The verbs of kitset, each as its command line gives it: what it shows on standard output
// and its exit status (the rule of every verb is in kitset --help). A verb that cannot go on
// ends kitset with its reason (output/kitset_output.h).
#ifndef KITPRUNE_TOOLS_VERBS_KITSET_VERBS_H_
#define KITPRUNE_TOOLS_VERBS_KITSET_VERBS_H_

#include <string>
#include <vector>

#include "transaction/transaction.h"

namespace kitprune::kitset {

// The verbs that change a set take its lock into `locks`, held to the end of the process.
//
// Writes the set BASE that the description (a file, or "-" for standard input) describes,
// in one recorded replacement; an existing set only with `force`.
void build(const std::string& description_path, const std::string& base, bool force,
           SetLocks& locks);
void dump(const std::string& base, bool json);
int check(const std::string& base, bool json);
int plan(const std::string& base, const std::vector<std::string>& names, bool json);
int diff(const std::string& a, const std::string& b, bool json);
// Completes what a killed run left unfinished of a replacement of the set.
int recover(const std::string& base, bool trust_owner, SetLocks& locks);
// undo --show: what the last run did and whether undo is possible.
int show_undo(const std::string& base, bool json);
// undo --forget: the kept generation dropped.
int forget(const std::string& base, SetLocks& locks);
// The set put back as it stood before its last run.
int undo(const std::string& base, SetLocks& locks);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_VERBS_KITSET_VERBS_H_
