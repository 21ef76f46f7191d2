#include "diff/diff_edit.h"

#include <cstddef>

namespace kitprune::kitset {
namespace {

using Index = std::ptrdiff_t;

class Editor {
 public:
  Editor(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, std::vector<Step>* out)
      : a_(a), b_(b), out_(out) {
    const std::size_t room = a.size() + b.size() + 4;
    forward_.resize(room);
    backward_.resize(room);
  }

  // The edit of a[a0, a1) into b[b0, b1), appended in order.
  void edit(Index a0, Index a1, Index b0, Index b1) {
    // What the two begin and end with alike is kept as it stands.
    Index head = 0;
    while (a0 + head < a1 && b0 + head < b1 && a_[a0 + head] == b_[b0 + head]) ++head;
    Index tail = 0;
    while (a1 - tail > a0 + head && b1 - tail > b0 + head &&
           a_[a1 - 1 - tail] == b_[b1 - 1 - tail]) {
      ++tail;
    }
    out_->insert(out_->end(), static_cast<std::size_t>(head), Step::keep);
    a0 += head, b0 += head, a1 -= tail, b1 -= tail;
    if (a0 == a1 || b0 == b1) {
      out_->insert(out_->end(), static_cast<std::size_t>(a1 - a0), Step::drop);
      out_->insert(out_->end(), static_cast<std::size_t>(b1 - b0), Step::add);
    } else {
      Index x = 0, y = 0;
      // The meeting point is never the start or the end once both ends differ; the test
      // keeps a fault there from recursing for ever.
      if (split(a0, a1, b0, b1, &x, &y) && x + y > 0 && x + y < (a1 - a0) + (b1 - b0)) {
        edit(a0, a0 + x, b0, b0 + y);
        edit(a0 + x, a1, b0 + y, b1);
      } else {
        out_->insert(out_->end(), static_cast<std::size_t>(a1 - a0), Step::drop);
        out_->insert(out_->end(), static_cast<std::size_t>(b1 - b0), Step::add);
      }
    }
    out_->insert(out_->end(), static_cast<std::size_t>(tail), Step::keep);
  }

 private:
  // One search for the meeting point: the sub-ranges, the diagonals' offset in forward_ and
  // backward_, and the diagonals that left the ranges at each end.
  struct Search {
    Index a0, b0, n, m;
    Index offset, length, delta;
    bool front;  // the forward path meets the backward one
    Index k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
  };

  // A point (x, y) of a shortest path through a[a0, a1) x b[b0, b1), where the paths from
  // the two ends meet, neither the start nor the end: false when none is found.
  bool split(Index a0, Index a1, Index b0, Index b1, Index* split_x, Index* split_y) {
    const Index n = a1 - a0, m = b1 - b0;
    const Index max_d = (n + m + 1) / 2;
    Search s{a0, b0, n, m, max_d, 2 * max_d + 2, n - m, (n - m) % 2 != 0};
    for (Index i = 0; i < s.length; ++i) forward_[i] = backward_[i] = -1;
    forward_[s.offset + 1] = 0;
    backward_[s.offset + 1] = 0;
    for (Index d = 0; d < max_d; ++d) {
      if (forward_step(s, d, split_x, split_y) || backward_step(s, d, split_x, split_y)) {
        return true;
      }
    }
    return false;
  }

  // The forward paths of d differences; true where one meets a backward path.
  bool forward_step(Search& s, Index d, Index* split_x, Index* split_y) {
    for (Index k1 = -d + s.k1_start; k1 <= d - s.k1_end; k1 += 2) {
      const Index i1 = s.offset + k1;
      Index x1 = (k1 == -d || (k1 != d && forward_[i1 - 1] < forward_[i1 + 1]))
                     ? forward_[i1 + 1]
                     : forward_[i1 - 1] + 1;
      Index y1 = x1 - k1;
      while (x1 < s.n && y1 < s.m && a_[s.a0 + x1] == b_[s.b0 + y1]) ++x1, ++y1;
      forward_[i1] = x1;
      if (x1 > s.n) {
        s.k1_end += 2;
      } else if (y1 > s.m) {
        s.k1_start += 2;
      } else if (s.front) {
        const Index i2 = s.offset + s.delta - k1;
        if (i2 >= 0 && i2 < s.length && backward_[i2] != -1 && x1 >= s.n - backward_[i2]) {
          *split_x = x1, *split_y = y1;
          return true;
        }
      }
    }
    return false;
  }

  // The backward paths of d differences; true where one meets a forward path.
  bool backward_step(Search& s, Index d, Index* split_x, Index* split_y) {
    for (Index k2 = -d + s.k2_start; k2 <= d - s.k2_end; k2 += 2) {
      const Index i2 = s.offset + k2;
      Index x2 = (k2 == -d || (k2 != d && backward_[i2 - 1] < backward_[i2 + 1]))
                     ? backward_[i2 + 1]
                     : backward_[i2 - 1] + 1;
      Index y2 = x2 - k2;
      while (x2 < s.n && y2 < s.m && a_[s.a0 + s.n - x2 - 1] == b_[s.b0 + s.m - y2 - 1]) {
        ++x2, ++y2;
      }
      backward_[i2] = x2;
      if (x2 > s.n) {
        s.k2_end += 2;
      } else if (y2 > s.m) {
        s.k2_start += 2;
      } else if (!s.front) {
        const Index i1 = s.offset + s.delta - k2;
        if (i1 >= 0 && i1 < s.length && forward_[i1] != -1) {
          const Index x1 = forward_[i1];
          const Index y1 = x1 - (i1 - s.offset);
          if (x1 >= s.n - x2) {
            *split_x = x1, *split_y = y1;
            return true;
          }
        }
      }
    }
    return false;
  }

  std::span<const std::uint32_t> a_, b_;
  std::vector<Step>* out_;
  std::vector<Index> forward_, backward_;
};

}  // namespace

std::vector<Step> shortest_edit(std::span<const std::uint32_t> a,
                                std::span<const std::uint32_t> b) {
  std::vector<Step> steps;
  steps.reserve(a.size() + b.size());
  Editor editor(a, b, &steps);
  editor.edit(0, static_cast<Index>(a.size()), 0, static_cast<Index>(b.size()));
  return steps;
}

}  // namespace kitprune::kitset
