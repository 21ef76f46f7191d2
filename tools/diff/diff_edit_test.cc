#include "diff/diff_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kitprune::kitset {
namespace {

// The length of a longest common subsequence, the slow way.
std::size_t common_length(const std::vector<std::uint32_t>& a,
                          const std::vector<std::uint32_t>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

// The edit applied: every kept item equal on both sides, every item of each used once.
// Returns the number kept, or -1 when the edit does not turn a into b.
long long kept_by(const std::vector<Step>& steps, const std::vector<std::uint32_t>& a,
                  const std::vector<std::uint32_t>& b) {
  std::size_t i = 0, j = 0;
  long long kept = 0;
  for (const Step s : steps) {
    if (s == Step::keep) {
      if (i >= a.size() || j >= b.size() || a[i] != b[j]) return -1;
      ++i, ++j, ++kept;
    } else if (s == Step::drop) {
      if (i++ >= a.size()) return -1;
    } else if (j++ >= b.size()) {
      return -1;
    }
  }
  return i == a.size() && j == b.size() ? kept : -1;
}

// Random pairs of sequences over few values (so that many alignments tie), of every shape:
// empty, one inside the other, unrelated, and one made from the other by a few edits.
TEST(ShortestEditTest, KeepsALongestCommonSubsequence) {
  std::mt19937 random(28);
  for (int round = 0; round < 4000; ++round) {
    const std::uint32_t values = 1 + random() % 5;
    std::vector<std::uint32_t> a(random() % 40), b;
    for (auto& x : a) x = random() % values;
    if (round % 2 == 0) {
      b.resize(random() % 40);
      for (auto& x : b) x = random() % values;
    } else {
      b = a;
      for (int e = static_cast<int>(random() % 6); e-- > 0;) {
        const std::size_t at = b.empty() ? 0 : random() % (b.size() + 1);
        if (random() % 2 == 0 && at < b.size()) {
          b.erase(b.begin() + static_cast<long>(at));
        } else {
          b.insert(b.begin() + static_cast<long>(at), random() % (values + 1));
        }
      }
    }
    const std::vector<Step> steps = shortest_edit(a, b);
    ASSERT_EQ(kept_by(steps, a, b), static_cast<long long>(common_length(a, b)))
        << "round " << round << ": " << a.size() << " and " << b.size() << " items";
  }
}

TEST(ShortestEditTest, LongSequencesWithFewEdits) {
  std::vector<std::uint32_t> a(20000), b;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint32_t>(i % 977);
  b = a;
  b.erase(b.begin() + 15000);
  b.erase(b.begin() + 30);
  b.insert(b.begin() + 7000, 5000);
  const std::vector<Step> steps = shortest_edit(a, b);
  EXPECT_EQ(kept_by(steps, a, b), 19998);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::drop), 2);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::add), 1);
}

}  // namespace
}  // namespace kitprune::kitset
