// The shortest edit between two sequences of numbers: what diff aligns once two sets part.
#ifndef KITPRUNE_TOOLS_DIFF_DIFF_EDIT_H_
#define KITPRUNE_TOOLS_DIFF_DIFF_EDIT_H_

#include <cstdint>
#include <span>
#include <vector>

namespace kitprune::kitset {

// One step of an edit from a to b: an item both keep, one that only a holds (dropped), or
// one that only b holds (added).
enum class Step : unsigned char { keep, drop, add };

// A shortest edit turning a into b (the most items kept: a longest common subsequence), as
// Myers' algorithm finds it in its linear-space form: memory in the length of the two,
// time in their length times the number of steps that are no keep.
std::vector<Step> shortest_edit(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_DIFF_DIFF_EDIT_H_
