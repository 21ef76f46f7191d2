#include "set_diff.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diff_items.h"
#include "set_json.h"
#include "text_escape.h"

namespace kitprune::kitset {
namespace {

// Records of one side of a range: first and last record, none when count is 0.
struct Side {
  std::uint64_t first = 0, last = 0, count = 0;
  void add(std::uint64_t record) {
    if (count++ == 0) first = record;
    last = record;
  }
};

struct Range {
  std::string file;
  Side a, b;
};

struct Change {
  std::uint64_t order;  // of the item in B
  Item a, b;
};

// What one kind's comparison found, in the order it is shown.
struct KindResult {
  std::vector<Item> only_a, only_b;
  std::vector<Change> changes;
  std::vector<Range> ranges;
  std::size_t held() const { return only_a.size() + only_b.size() + changes.size(); }
};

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
    items_.push_back({std::move(item), key, order, std::nullopt});
    const auto added = std::prev(items_.end());
    auto [chain, fresh] = by_key_.try_emplace(std::move(key), Chain{added, added});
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
      chain->second.head = *head->next;
    } else {
      by_key_.erase(chain);
    }
    *taken = std::move(*head);
    items_.erase(head);
    return true;
  }

  std::list<Pending>& items() { return items_; }

 private:
  struct Chain {
    std::list<Pending>::iterator head, tail;
  };
  std::list<Pending> items_;
  std::unordered_map<std::string, Chain> by_key_;
};

// Pairs the items of one kind of the two sets as they are read: the k-th item of a key in
// B with the k-th of that key in A. False when more than `budget` items would be held.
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
    if (result->held() + pool_a.size() + pool_b.size() + changes.size() > budget) return false;
  }
  for (Pool::Pending& p : pool_a.items()) result->only_a.push_back(std::move(p.item));
  for (Pool::Pending& p : pool_b.items()) result->only_b.push_back(std::move(p.item));
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& x, const Change& y) { return x.order < y.order; });
  for (Change& c : changes) result->changes.push_back(std::move(c));
  return true;
}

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

// The kind compared as ranges: the two sequences of items read side by side; where they
// part, the nearest place where they meet again (within kRangeWindow items) ends a range of
// records that differ.
void match_ranges(ItemCursor& in_a, ItemCursor& in_b, ItemKind kind, const std::string& file,
                  KindResult* result) {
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
      w = std::min(w, kRangeWindow);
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
      if ((ha < w && a.ended() && hb < w && b.ended()) || w == kRangeWindow) {
        a.drop(ha, &range.a);
        b.drop(hb, &range.b);
        break;
      }
    }
  }
  close();
}

// Text lines go out as they are made. In JSON only the first array, only_a, can be streamed,
// because differences of all sorts arrive mixed, kind after kind, while each array must be written
// in one stretch; the others wait in the held_ vectors.
class Report {
 public:
  Report(bool json, const Emit& emit) : json_(json), emit_(emit) {
    if (json_) emit_("{\"only_a\":[");
  }

  void only(ItemKind kind, Item& item, SetReader& set, bool in_a) {
    // The number of commands is looked up only now, for applications that are really reported, so
    // those that paired without a difference cost no lookup.
    if (kind == ItemKind::app) item.commands = commands_of(set, item);
    // line() does the counting in text mode, so returning here keeps the difference from being
    // counted a second time below.
    if (!json_) return line((in_a ? "- " : "+ ") + item_line(kind, item));
    (in_a ? add_only_a(item_json(kind, item, true)) : hold(&held_b_, item_json(kind, item, true)));
    ++count_;
  }
  void change(ItemKind kind, Item& a, Item& b, SetReader& set_a, SetReader& set_b) {
    if (kind == ItemKind::app) {
      a.commands = commands_of(set_a, a);
      b.commands = commands_of(set_b, b);
    }
    if (!json_) return line("~ " + change_line(kind, a, b));
    std::string c = "{\"item\":" + json_string(kind_name(kind)) + ",\"a\":";
    c += item_json(kind, a, false) + ",\"b\":" + item_json(kind, b, false) + "}";
    hold(&held_changed_, std::move(c));
    ++count_;
  }
  void range(ItemKind kind, const Range& r) {
    const auto side_text = [](const Side& s) {
      // A side without records has no first or last to show: it becomes "none" here and null in
      // JSON.
      return s.count == 0 ? std::string("none")
                          : std::to_string(s.first) + "-" + std::to_string(s.last);
    };
    if (!json_) {
      return line("~ " + std::string(kind_name(kind)) + " range " + r.file +
                  " a=" + side_text(r.a) + " b=" + side_text(r.b));
    }
    const auto side_json = [](const Side& s) {
      if (s.count == 0) return std::string("null");
      std::string out;
      JsonObject(&out)
          .integer("first", static_cast<long long>(s.first))
          .integer("last", static_cast<long long>(s.last))
          .integer("records", static_cast<long long>(s.count))
          .close();
      return out;
    };
    std::string out;
    JsonObject(&out)
        .string("item", kind_name(kind))
        .string("file", r.file)
        .raw("a", side_json(r.a))
        .raw("b", side_json(r.b))
        .close();
    hold(&held_ranges_, std::move(out));
    ++count_;
  }

  // A record of ".b04" or ".b06", compared by position.
  void record_only(std::string_view file, std::uint64_t k, std::string_view bytes, bool in_a) {
    if (!json_) {
      return line(std::string(in_a ? "- " : "+ ") + std::string(file) +
                  " record=" + std::to_string(k) + " bytes=" + quoted(bytes));
    }
    std::string out;
    JsonObject(&out)
        .string("item", file)
        .integer("record", static_cast<long long>(k))
        .text("bytes", bytes)
        .close();
    (in_a ? add_only_a(std::move(out)) : hold(&held_b_, std::move(out)));
    ++count_;
  }
  void record_change(std::string_view file, std::uint64_t k, std::string_view a,
                     std::string_view b) {
    if (!json_) {
      return line("~ " + std::string(file) + " record=" + std::to_string(k) +
                  " bytes=" + quoted(a) + "->" + quoted(b));
    }
    const auto side = [k](std::string_view bytes) {
      std::string out;
      JsonObject(&out).integer("record", static_cast<long long>(k)).text("bytes", bytes).close();
      return out;
    };
    std::string out;
    JsonObject(&out).string("item", file).raw("a", side(a)).raw("b", side(b)).close();
    hold(&held_changed_, std::move(out));
    ++count_;
  }
  // However large n is, this adds one to the count of differences, like any other line shown.
  void more(std::string_view file, std::uint64_t n) {
    if (!json_) {
      return line("~ " + std::string(file) + " and " + std::to_string(n) + " more records differ");
    }
    std::string out;
    JsonObject(&out).string("item", file).integer("records", static_cast<long long>(n)).close();
    hold(&held_more_, std::move(out));
    ++count_;
  }

  // Closes the array the constructor opened and writes the four held ones in a fixed order, empty
  // ones as []. To be called once, after all reports; without it the JSON stays incomplete. In
  // text mode it only returns the count.
  long long finish() {
    if (json_) {
      emit_("], \"only_b\":");
      emit_array(held_b_);
      emit_(", \"changed\":");
      emit_array(held_changed_);
      emit_(", \"more\":");
      emit_array(held_more_);
      emit_(", \"ranges\":");
      emit_array(held_ranges_);
      emit_("}\n");
    }
    return count_;
  }

 private:
  static int commands_of(SetReader& set, const Item& item) {
    // The application number starts at column 3 of the record, behind "#1". An item whose number
    // cannot be read is shown with 0 commands.
    const NumberField number = number_field(item.bytes, 3);
    return number.value ? set.commands_of_application(*number.value) : 0;
  }
  // Written an item at a time, each given back once it is out.
  void emit_array(std::vector<std::string>& items) {
    emit_("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) emit_(",");
      emit_(items[i]);
      // Swapping with a temporary releases the memory of the string, which clear() need not do, so
      // memory shrinks as the output goes out.
      std::string().swap(items[i]);
    }
    emit_("]");
  }
  // What is held until the end, without the room a string keeps to grow.
  static void hold(std::vector<std::string>* held, std::string item) {
    item.shrink_to_fit();
    held->push_back(std::move(item));
  }
  void line(const std::string& text) {
    ++count_;
    emit_(text + "\n");
  }
  void add_only_a(std::string item) {
    // The comma goes in front of each item but the first, since it is not known whether another
    // one follows.
    if (any_a_) item.insert(item.begin(), ',');
    any_a_ = true;
    emit_(item);
  }

  bool json_;
  // A reference, so the callback given to the constructor must outlive the Report.
  const Emit& emit_;
  long long count_ = 0;
  bool any_a_ = false;
  std::vector<std::string> held_b_, held_changed_, held_more_, held_ranges_;
};

// A kind compared item by item, or as ranges where too much would be held.
void compare_kind(SetReader& a, SetReader& b, ItemKind kind, int stray_member, KindResult* result) {
  const std::size_t held = result->held();
  {
    ItemCursor in_a(a, kind, stray_member), in_b(b, kind, stray_member);
    KindResult found;
    if (match_items(in_a, in_b, kind, kHeldItems - std::min(held, kHeldItems), &found)) {
      for (Item& x : found.only_a) result->only_a.push_back(std::move(x));
      for (Item& x : found.only_b) result->only_b.push_back(std::move(x));
      for (Change& c : found.changes) result->changes.push_back(std::move(c));
      return;
    }
  }
  ItemCursor in_a(a, kind, stray_member), in_b(b, kind, stray_member);
  const int member = kind == ItemKind::app     ? kB01
                     : kind == ItemKind::cmd   ? kB02
                     : kind == ItemKind::menu  ? kB03
                     : kind == ItemKind::entry ? kB05
                                               : stray_member;
  match_ranges(in_a, in_b, kind, a.member(member).extension, result);
}

void show_kind(Report& report, ItemKind kind, KindResult& r, SetReader& a, SetReader& b) {
  for (Item& item : r.only_a) report.only(kind, item, a, true);
  for (Item& item : r.only_b) report.only(kind, item, b, false);
  for (Change& c : r.changes) report.change(kind, c.a, c.b, a, b);
  for (const Range& range : r.ranges) report.range(kind, range);
}

// The records of ".b04" or ".b06" by position: the first kShownRecordDifferences shown,
// the rest counted.
bool compare_records(Report& report, SetReader& a, SetReader& b, int member) {
  const MemberFile& ma = a.member(member);
  const MemberFile& mb = b.member(member);
  const std::string& file = ma.extension;
  const std::size_t length = static_cast<std::size_t>(ma.record_length);
  // Only one side can have records beyond the shared part, so at most one turn of the loop below
  // finds any.
  const std::uint64_t common = std::min(ma.whole, mb.whole);
  std::uint64_t shown = 0, total = 0;
  std::string record;
  for (SetReader* side : {&a, &b}) {
    const MemberFile& m = side->member(member);
    for (std::uint64_t k = common + 1; k <= m.whole; ++k, ++total) {
      if (shown == kShownRecordDifferences) {
        // Counts the rest without reading it, and the break skips the loop's own ++total. With 5
        // shared records and 20 on one side, records 6 to 15 are shown; at k = 16 total is 10 and
        // grows by 5 to 15, leaving 5 for the final line.
        total += m.whole - k + 1;
        break;
      }
      if (!side->read(member, k, &record)) return false;
      report.record_only(file, k, record, side == &a);
      ++shown;
    }
  }
  // Whole records only, so none is split between two blocks: a 32-byte record gives 2048 to a
  // block.
  const std::size_t chunk_records = 65536 / length;
  std::vector<char> x(chunk_records * length), y(chunk_records * length);
  for (std::uint64_t k = 1; k <= common;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_records, common - k + 1));
    const std::uint64_t offset = (k - 1) * length;
    if (!a.read_bytes(member, offset, x.data(), n * length) ||
        !b.read_bytes(member, offset, y.data(), n * length)) {
      return false;
    }
    // Equal blocks are passed over with one comparison; the records are looked at singly only in a
    // block that differs.
    if (std::memcmp(x.data(), y.data(), n * length) != 0) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view ra(x.data() + i * length, length), rb(y.data() + i * length, length);
        if (ra == rb) continue;
        ++total;
        // Shares its limit with the records shown above, so after ten extra records changed ones
        // are only counted.
        if (shown < kShownRecordDifferences) {
          report.record_change(file, k + i, ra, rb);
          ++shown;
        }
      }
    }
    k += n;
  }
  if (total > shown) report.more(file, total - shown);
  return true;
}

// The first error noted on any file, those of `a` before those of `b`; empty when there is none.
std::string read_trouble(const SetReader& a, const SetReader& b) {
  for (const SetReader* set : {&a, &b}) {
    for (const MemberFile& m : set->members()) {
      if (!m.open_error.empty()) return m.name + ": " + m.open_error;
    }
  }
  return std::string();
}

}  // namespace

long long diff_sets(SetReader& a, SetReader& b, bool json, const Emit& emit, std::string* trouble) {
  Report report(json, emit);
  for (const ItemKind kind : {ItemKind::app, ItemKind::cmd, ItemKind::menu, ItemKind::entry}) {
    KindResult result;
    compare_kind(a, b, kind, kB01, &result);
    show_kind(report, kind, result, a, b);
  }
  // One result for all six files, so the strays share a single limit and are shown together, those
  // of the first set before those of the second.
  KindResult strays;
  for (int member = kB01; member <= kB06; ++member) {
    compare_kind(a, b, ItemKind::stray, member, &strays);
  }
  show_kind(report, ItemKind::stray, strays, a, b);
  KindResult headers;
  compare_kind(a, b, ItemKind::header, kB02, &headers);
  show_kind(report, ItemKind::header, headers, a, b);
  for (const int member : {kB04, kB06}) {
    // A failed read ends the comparison, but finish() below still runs, so the JSON is closed
    // properly even when the result is -1.
    if (!compare_records(report, a, b, member)) break;
  }
  const long long count = report.finish();
  *trouble = read_trouble(a, b);
  return trouble->empty() ? count : -1;
}

}  // namespace kitprune::kitset
