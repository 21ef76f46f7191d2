// The ranges of records in which two sets part (diff/diff_match.h, match_ranges), for a kind
// whose differences are too many to pair item by item.
#include <algorithm>
#include <deque>
#include <string>

#include "diff/diff_match.h"

namespace kitprune::kitset {

namespace {

// Items of one side read ahead for the range comparison.
class Window {
 public:
  Window(ItemCursor& cursor, ItemKind kind) : cursor_(cursor), kind_(kind) {}
  // Reads until n items are at hand or the items end; the number at hand.
  std::size_t fill(std::size_t n) {
    while (items_.size() < n && !ended_) {
      Item item;
      if (!cursor_.next(&item)) {
        ended_ = true;
        break;
      }
      content_.push_back(key_of(kind_, item) + compared_of(kind_, item));
      items_.push_back(std::move(item));
    }
    return items_.size();
  }
  bool ended() const { return ended_; }
  const std::string& content(std::size_t i) const { return content_[i]; }
  // Moves the first n items into the side of a range.
  void drop(std::size_t n, Side* side) {
    for (std::size_t i = 0; i < n; ++i) {
      side->add(items_.front().record);
      items_.pop_front();
      content_.pop_front();
    }
  }

 private:
  ItemCursor& cursor_;
  ItemKind kind_;
  std::deque<Item> items_;
  std::deque<std::string> content_;
  bool ended_ = false;
};

}  // namespace

void match_ranges(ItemCursor& in_a, ItemCursor& in_b, ItemKind kind, const std::string& file,
                  std::size_t window, KindResult* result) {
  Window a(in_a, kind), b(in_b, kind);
  // The range being found, while `open` says that there is one.
  Range range{file, {}, {}};
  bool open = false;
  const auto close = [&] {
    if (open) result->ranges.push_back(range);
    range = Range{file, {}, {}};
    open = false;
  };
  for (;;) {
    const std::size_t na = a.fill(1), nb = b.fill(1);
    if (na == 0 && nb == 0) break;
    if (na > 0 && nb > 0 && a.content(0) == b.content(0)) {
      close();
      Side ignored;
      a.drop(1, &ignored);
      b.drop(1, &ignored);
      continue;
    }
    open = true;
    for (std::size_t w = 8;; w *= 2) {
      w = std::min(w, window);
      const std::size_t ha = a.fill(w), hb = b.fill(w);
      std::unordered_map<std::string_view, std::size_t> first_in_b;
      for (std::size_t q = hb; q-- > 0;) first_in_b[b.content(q)] = q;
      std::size_t best_p = 0, best_q = 0;
      bool found = false;
      for (std::size_t p = 0; p < ha && (!found || p < best_p + best_q); ++p) {
        const auto at = first_in_b.find(a.content(p));
        if (at != first_in_b.end() && (!found || p + at->second < best_p + best_q)) {
          found = true;
          best_p = p;
          best_q = at->second;
        }
      }
      if (found) {
        a.drop(best_p, &range.a);
        b.drop(best_q, &range.b);
        break;
      }
      if ((ha < w && a.ended() && hb < w && b.ended()) || w == window) {
        a.drop(ha, &range.a);
        b.drop(hb, &range.b);
        break;
      }
    }
  }
  close();
}

}  // namespace kitprune::kitset
