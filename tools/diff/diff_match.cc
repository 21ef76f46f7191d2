#include "diff/diff_match.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "diff/diff_alike.h"
#include "diff/diff_edit.h"

namespace kitprune::kitset {
namespace {

// The items of one kind in both sets are aligned a window at a time: where they part, the
// shortest edit of the next items of each (from kFirstWindow up to kLastWindow of them) is
// taken as far as it reaches well inside the window (all but its last quarter), or wholly
// where the window holds the rest of a set.
constexpr std::size_t kFirstWindow = 64;
constexpr std::size_t kLastWindow = 4096;

// An item read ahead, with what it is aligned by, worked out when first needed.
struct Ahead {
  Item item;
  std::uint64_t order = 0;  // its place among the items of the kind in its set
  std::string content;
  bool has_content = false;
};

// Everything diff looks at in an item of the kind: equal for two items exactly when they
// would show no difference.
std::string content_of(ItemKind kind, const Item& item) {
  std::string content = key_of(kind, item);
  content += compared_of(kind, item);
  return content;
}

// The items of one set read ahead, in order.
class Lane {
 public:
  Lane(ItemCursor& cursor, ItemKind kind) : cursor_(cursor), kind_(kind) {}
  // Reads until n items are at hand or the items end; the number at hand.
  std::size_t fill(std::size_t n) {
    while (items_.size() < n && !ended_) {
      Ahead ahead;
      if (!cursor_.next(&ahead.item)) {
        ended_ = true;
        break;
      }
      ahead.order = read_++;
      items_.push_back(std::move(ahead));
    }
    return items_.size();
  }
  // The next item straight into *item, not held: false at the end.
  bool read(Item* item) {
    if (ended_ || !cursor_.next(item)) {
      ended_ = true;
      return false;
    }
    ++read_;
    return true;
  }
  // An item read by read() that is to be held after all.
  void hold(Item&& item) {
    Ahead ahead;
    ahead.item = std::move(item);
    ahead.order = read_ - 1;
    items_.push_back(std::move(ahead));
  }
  // Every item of the set is read: what is at hand is all that is left.
  bool ended() const { return ended_; }
  std::size_t size() const { return items_.size(); }
  Ahead& at(std::size_t i) { return items_[i]; }
  const std::string& content(std::size_t i) {
    Ahead& ahead = items_[i];
    if (!ahead.has_content) {
      ahead.content = content_of(kind_, ahead.item);
      ahead.has_content = true;
    }
    return ahead.content;
  }
  Ahead take() {
    content(0);
    Ahead ahead = std::move(items_.front());
    items_.pop_front();
    return ahead;
  }
  // The first item, without the content it may not need.
  void skip() { items_.pop_front(); }

 private:
  ItemCursor& cursor_;
  ItemKind kind_;
  std::deque<Ahead> items_;
  std::uint64_t read_ = 0;
  bool ended_ = false;
};

// An item that the alignment left without a partner, and the stretch between two kept
// items (the gap) in which it stands.
struct Leftover {
  Item item;
  std::string content;
  std::size_t gap = 0;
  std::uint64_t order = 0;
  bool taken = false;
};

class Aligner {
 public:
  Aligner(ItemCursor& in_a, ItemCursor& in_b, ItemKind kind, std::size_t budget)
      : a_(in_a, kind),
        b_(in_b, kind),
        block_([kind](const Item& item) { return content_of(kind, item); }),
        kind_(kind),
        budget_(budget) {}

  // Aligns the two sequences; false when more than the budget would be held, or where the
  // sets part for longer than a window.
  bool align() {
    for (;;) {
      if (a_.size() == 0 && b_.size() == 0) {
        // In step: the two next items go straight into buffers that keep their room, and
        // are held only when they differ.
        const bool got_a = a_.read(&next_a_), got_b = b_.read(&next_b_);
        if (got_a && got_b && same_item(next_a_, next_b_)) {
          block_.clear();
          keep_item(&next_a_);
          continue;
        }
        if (got_a) a_.hold(std::move(next_a_));
        if (got_b) b_.hold(std::move(next_b_));
        next_a_ = Item();
        next_b_ = Item();
      }
      const std::size_t na = a_.fill(1), nb = b_.fill(1);
      if (na == 0 && nb == 0) return true;
      if (na > 0 && nb > 0 && heads_alike()) {
        keep();
        continue;
      }
      if (na == 0) {
        add();
      } else if (nb == 0) {
        drop();
      } else if (!align_window()) {
        return false;
      }
      if (left_a_.size() + left_b_.size() > budget_) return false;
    }
  }

  // What is left becomes the result: items that both sets hold in other places are no
  // difference; then, within a gap, the k-th item of a key in b pairs with the k-th of
  // that key in a (a change); the rest only one set holds.
  void finish(KindResult* result) {
    std::unordered_map<std::string_view, std::deque<std::size_t>> waiting;
    for (std::size_t i = 0; i < left_a_.size(); ++i) waiting[left_a_[i].content].push_back(i);
    for (Leftover& b : left_b_) {
      const auto at = waiting.find(b.content);
      if (at == waiting.end() || at->second.empty()) continue;
      left_a_[at->second.front()].taken = b.taken = true;
      at->second.pop_front();
    }
    waiting.clear();
    std::vector<Change> changes;
    for (std::size_t ia = 0, ib = 0; ia < left_a_.size() || ib < left_b_.size();) {
      std::size_t gap = ia < left_a_.size() ? left_a_[ia].gap : left_b_[ib].gap;
      if (ib < left_b_.size()) gap = std::min(gap, left_b_[ib].gap);
      std::unordered_map<std::string, std::deque<std::size_t>> by_key;
      for (; ia < left_a_.size() && left_a_[ia].gap == gap; ++ia) {
        if (!left_a_[ia].taken) by_key[key_of(kind_, left_a_[ia].item)].push_back(ia);
      }
      for (; ib < left_b_.size() && left_b_[ib].gap == gap; ++ib) {
        Leftover& b = left_b_[ib];
        if (b.taken || by_key.empty()) continue;
        const auto at = by_key.find(key_of(kind_, b.item));
        if (at == by_key.end() || at->second.empty()) continue;
        Leftover& a = left_a_[at->second.front()];
        at->second.pop_front();
        a.taken = b.taken = true;
        changes.push_back({b.order, std::move(a.item), std::move(b.item)});
      }
    }
    for (Leftover& a : left_a_) {
      if (!a.taken) result->only_a.push_back(std::move(a.item));
    }
    for (Leftover& b : left_b_) {
      if (!b.taken) result->only_b.push_back(std::move(b.item));
    }
    result->changes.reserve(result->changes.size() + changes.size());
    for (Change& c : changes) result->changes.push_back(std::move(c));
  }

 private:
  bool heads_alike() {
    return same_item(a_.at(0).item, b_.at(0).item) || a_.content(0) == b_.content(0);
  }

  void keep() {
    Item item = std::move(a_.at(0).item);
    std::string content = a_.content(0);
    block_.kept(item, content, b_.at(0).item.bytes, last_kept_, kept_);
    a_.skip();
    b_.skip();
    keep_item(&item);
  }
  // *item (of a) is kept; it is left holding the item kept before it, for its room.
  void keep_item(Item* item) {
    in_gap_ = false;
    if (!(kept_ && follows_kept(*item))) run_first_ = item->record;
    std::swap(last_kept_, *item);
    kept_ = true;
  }
  // A record of a that stands right behind the last one kept and is the same in its bytes.
  bool follows_kept(const Item& item) const {
    return item.record == last_kept_.record + 1 && same_item(item, last_kept_);
  }
  void drop() {
    Ahead ahead = a_.take();
    if (block_.takes(ahead.item, ahead.content)) {
      // Of records alike in value in a row, those that b holds byte for byte stay.
      open_gap();
      left_a_.push_back({ahead.item, std::move(ahead.content), gap_, ahead.order});
      for (const auto& [at, item] : block_.dropped(ahead.item, left_a_.size() - 1)) {
        left_a_[at].item = item;
      }
      kept_ = false;
      return;
    }
    block_.clear();
    if (kept_ && follows_kept(ahead.item)) {
      // The record again behind a run of equal ones kept: dropping the first of the run is
      // as short an edit, and it is the one kitprune makes (it removes the first of equal
      // records), so that one is shown.
      const std::uint64_t first = run_first_;
      ++run_first_;
      last_kept_.record = ahead.item.record;
      ahead.item.record = first;
    } else {
      kept_ = false;
    }
    open_gap();
    left_a_.push_back({std::move(ahead.item), std::move(ahead.content), gap_, ahead.order});
  }
  void add() {
    block_.clear();
    Ahead ahead = b_.take();
    open_gap();
    left_b_.push_back({std::move(ahead.item), std::move(ahead.content), gap_, ahead.order});
  }
  void open_gap() {
    if (!in_gap_) ++gap_;
    in_gap_ = true;
  }

  bool align_window() {
    for (std::size_t w = kFirstWindow;; w *= 2) {
      w = std::min(w, kLastWindow);
      const std::size_t na = a_.fill(w), nb = b_.fill(w);
      std::unordered_map<std::string_view, std::uint32_t> ids;
      std::vector<std::uint32_t> xa(na), xb(nb);
      const auto id = [&](const std::string& content) {
        return ids.try_emplace(content, static_cast<std::uint32_t>(ids.size())).first->second;
      };
      for (std::size_t i = 0; i < na; ++i) xa[i] = id(a_.content(i));
      for (std::size_t j = 0; j < nb; ++j) xb[j] = id(b_.content(j));
      const std::vector<Step> steps = shortest_edit(xa, xb);
      std::size_t taken = steps.size();
      if (!a_.ended() && !b_.ended()) {
        // Near the window's end the edit may be one that the items behind it would change:
        // it is taken up to its last kept item in the first three quarters.
        const std::size_t margin = w / 4;
        taken = 0;
        for (std::size_t s = 0, i = 0, j = 0; s < steps.size(); ++s) {
          if (steps[s] != Step::add) ++i;
          if (steps[s] != Step::drop) ++j;
          if (i + margin > na || j + margin > nb) break;
          if (steps[s] == Step::keep) taken = s + 1;
        }
        if (taken == 0) {
          if (w == kLastWindow) return false;
          continue;
        }
      }
      for (std::size_t s = 0; s < taken; ++s) {
        switch (steps[s]) {
          case Step::keep:
            keep();
            break;
          case Step::drop:
            drop();
            break;
          case Step::add:
            add();
            break;
        }
      }
      return true;
    }
  }

  Lane a_, b_;
  AlikeBlock block_;
  ItemKind kind_;
  std::size_t budget_;
  std::vector<Leftover> left_a_, left_b_;
  std::size_t gap_ = 0;
  bool in_gap_ = false;
  // The last item of a kept, and the first record of the run of records equal to it in
  // their bytes that were kept right before it.
  Item last_kept_;
  bool kept_ = false;
  Item next_a_, next_b_;  // the items read in step
  std::uint64_t run_first_ = 0;
};

}  // namespace

bool match_items(ItemCursor& in_a, ItemCursor& in_b, ItemKind kind, std::size_t budget,
                 KindResult* result) {
  Aligner aligner(in_a, in_b, kind, budget);
  if (!aligner.align()) return false;
  aligner.finish(result);
  return true;
}

}  // namespace kitprune::kitset
