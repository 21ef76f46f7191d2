// The check of the sorted expression index for ambiguous expressions: neighbouring names of
// which one, taken to its significant length, is the beginning of the other.
#ifndef KITPRUNE_EXPRESSIONS_AMBIGUITY_H_
#define KITPRUNE_EXPRESSIONS_AMBIGUITY_H_

#include <string_view>

namespace kitprune {

// Names shorter than this (in significant characters) take no part in the comparison.
inline constexpr int kShortNameLength = 3;

// Walks once through the sorted index channel and reports every ambiguous pair of
// neighbours. Two commands whose names agree but whose variant characters differ are not
// reported when their binding groups (columns 97-112 of the commands channel's records
// named by their source record numbers) are equal. Reads ask for no status.
void check_ambiguous_expressions(int index, int commands);

// The report of one check (a run makes one): the heading "Ambiguous expressions:" before its
// first pair, then a line for each of the two 16-character name fields of each pair with the
// label of its kind. A first kind of 0 (a short name handed over by the check) shows nothing.
class AmbiguityReport {
 public:
  void pair(std::string_view first_name, int first_kind, std::string_view second_name,
            int second_kind);
  bool heading_shown() const { return heading_shown_; }

 private:
  bool heading_shown_ = false;  // never cleared again in the report
};

}  // namespace kitprune

#endif  // KITPRUNE_EXPRESSIONS_AMBIGUITY_H_
