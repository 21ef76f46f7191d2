#include "diff_match.h"

#include <algorithm>
#include <deque>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kitprune::kitset {
namespace {

// Items of one set that have not paired yet, in the order read, with the earliest of each
// key at hand.
class Pool {
 public:
  struct Pending {
    Item item;
    std::string key;
    std::uint64_t order = 0;
    std::optional<std::list<Pending>::iterator> next;  // the next pending item of the key
  };

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  void add(Item&& item, std::string key, std::uint64_t order) {
    items_.push_back({std::move(item), std::move(key), order, std::nullopt});
    const auto added = std::prev(items_.end());
    // The index names each key by the key of its earliest pending item.
    auto [chain, fresh] = by_key_.try_emplace(added->key, Chain{added, added});
    if (!fresh) {
      chain->second.tail->next = added;
      chain->second.tail = added;
    }
  }

  // Takes the earliest pending item of the key into *taken; false when there is none.
  bool take(const std::string& key, Pending* taken) {
    const auto chain = by_key_.find(key);
    if (chain == by_key_.end()) return false;
    const auto head = chain->second.head;
    if (head->next) {
      // The next one names the key from now on.
      auto node = by_key_.extract(chain);
      node.key() = (*head->next)->key;
      node.mapped().head = *head->next;
      by_key_.insert(std::move(node));
    } else {
      by_key_.erase(chain);
    }
    *taken = std::move(*head);
    items_.erase(head);
    return true;
  }

  // Moves what is left, in order, to the end of *out, giving back the room as it goes.
  void move_items_to(std::vector<Item>* out) {
    by_key_.clear();
    out->reserve(out->size() + items_.size());
    while (!items_.empty()) {
      out->push_back(std::move(items_.front().item));
      items_.pop_front();
    }
  }

 private:
  struct Chain {
    std::list<Pending>::iterator head, tail;
  };
  std::list<Pending> items_;
  std::unordered_map<std::string_view, Chain> by_key_;
};

}  // namespace

bool match_items(ItemCursor& in_a, ItemCursor& in_b, ItemKind kind, std::size_t budget,
                 KindResult* result) {
  Pool pool_a, pool_b;
  std::vector<Change> changes;
  Item a, b;
  bool have_a = in_a.next(&a);
  bool have_b = in_b.next(&b);
  std::uint64_t order_a = 0, order_b = 0;
  const auto pair = [&](Item& x, Item& y, std::uint64_t order) {
    if (compared_of(kind, x) != compared_of(kind, y)) {
      changes.push_back({order, std::move(x), std::move(y)});
    }
  };
  while (have_a || have_b) {
    if (have_a && have_b && pool_a.empty() && pool_b.empty()) {
      // In step: the two items are the next of their keys on both sides.
      if (same_item(a, b)) {
        have_a = in_a.next(&a), ++order_a;
        have_b = in_b.next(&b), ++order_b;
        continue;
      }
      if (key_of(kind, a) == key_of(kind, b)) {
        pair(a, b, order_b);
        have_a = in_a.next(&a), ++order_a;
        have_b = in_b.next(&b), ++order_b;
        if (changes.size() > budget) return false;
        continue;
      }
    }
    Pool::Pending taken;
    if (have_a) {
      std::string key = key_of(kind, a);
      if (pool_b.take(key, &taken)) {
        pair(a, taken.item, taken.order);
      } else {
        pool_a.add(std::move(a), std::move(key), order_a);
      }
      have_a = in_a.next(&a), ++order_a;
    }
    if (have_b) {
      std::string key = key_of(kind, b);
      if (pool_a.take(key, &taken)) {
        pair(taken.item, b, order_b);
      } else {
        pool_b.add(std::move(b), std::move(key), order_b);
      }
      have_b = in_b.next(&b), ++order_b;
    }
    if (pool_a.size() + pool_b.size() + changes.size() > budget) return false;
  }
  pool_a.move_items_to(&result->only_a);
  pool_b.move_items_to(&result->only_b);
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& x, const Change& y) { return x.order < y.order; });
  result->changes.reserve(result->changes.size() + changes.size());
  for (Change& c : changes) result->changes.push_back(std::move(c));
  return true;
}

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
