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

// Shows the heading "Ambiguous expressions:" once in the run, then a line for each of the
// two 16-character name fields with the label of its kind. A first kind of 0 (a short
// name handed over by the check) shows nothing.
void report_ambiguous_pair(std::string_view first_name, int first_kind,
                           std::string_view second_name, int second_kind);

// Whether the heading has been shown in this run.
bool ambiguity_heading_shown();

// What the expressions keep for the length of a run: whether the heading was shown. The
// layer owns it; run/process_state.h composes it into the process state that one reset
// makes new.
struct ExpressionState {
  bool ambiguity_heading_shown = false;
};
ExpressionState& expression_state();

}  // namespace kitprune

#endif  // KITPRUNE_EXPRESSIONS_AMBIGUITY_H_
