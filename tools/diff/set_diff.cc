#include "diff/set_diff.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "diff/diff_items.h"
#include "diff/diff_match.h"
#include "output/text_escape.h"
#include "reading/set_json.h"

namespace kitprune::kitset {
namespace {

class Report {
 public:
  Report(bool json, const Emit& emit) : json_(json), emit_(emit) {
    if (json_) emit_("{\"only_a\":[");
  }

  void only(ItemKind kind, Item& item, SetReader& set, bool in_a) {
    if (kind == ItemKind::app) item.commands = commands_of(set, item);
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
  void more(std::string_view file, std::uint64_t n) {
    if (!json_) {
      return line("~ " + std::string(file) + " and " + std::to_string(n) + " more records differ");
    }
    std::string out;
    JsonObject(&out).string("item", file).integer("records", static_cast<long long>(n)).close();
    hold(&held_more_, std::move(out));
    ++count_;
  }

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
    const NumberField number = number_field(item.bytes, 3);
    return number.value ? set.commands_of_application(*number.value) : 0;
  }
  // Written an item at a time, each given back once it is out.
  void emit_array(std::vector<std::string>& items) {
    emit_("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) emit_(",");
      emit_(items[i]);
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
    if (any_a_) item.insert(item.begin(), ',');
    any_a_ = true;
    emit_(item);
  }

  bool json_;
  const Emit& emit_;
  long long count_ = 0;
  bool any_a_ = false;
  std::vector<std::string> held_b_, held_changed_, held_more_, held_ranges_;
};

// Moves the items of *from behind those of *to.
template <typename T>
void append(std::vector<T>* to, std::vector<T>* from) {
  if (to->empty()) {
    to->swap(*from);
    return;
  }
  to->reserve(to->size() + from->size());
  for (T& x : *from) to->push_back(std::move(x));
  from->clear();
}

// A kind compared item by item, or as ranges where too much would be held.
void compare_kind(SetReader& a, SetReader& b, ItemKind kind, int stray_member, KindResult* result) {
  const std::size_t held = result->held();
  {
    ItemCursor in_a(a, kind, stray_member), in_b(b, kind, stray_member);
    KindResult found;
    if (match_items(in_a, in_b, kind, kHeldItems - std::min(held, kHeldItems), &found)) {
      append(&result->only_a, &found.only_a);
      append(&result->only_b, &found.only_b);
      append(&result->changes, &found.changes);
      return;
    }
  }
  ItemCursor in_a(a, kind, stray_member), in_b(b, kind, stray_member);
  const int member = kind == ItemKind::app     ? kB01
                     : kind == ItemKind::cmd   ? kB02
                     : kind == ItemKind::menu  ? kB03
                     : kind == ItemKind::entry ? kB05
                                               : stray_member;
  match_ranges(in_a, in_b, kind, a.member(member).extension, kRangeWindow, result);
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
  const std::uint64_t common = std::min(ma.whole, mb.whole);
  std::uint64_t shown = 0, total = 0;
  std::string record;
  for (SetReader* side : {&a, &b}) {
    const MemberFile& m = side->member(member);
    for (std::uint64_t k = common + 1; k <= m.whole; ++k, ++total) {
      if (shown == kShownRecordDifferences) {
        total += m.whole - k + 1;
        break;
      }
      if (!side->read(member, k, &record)) return false;
      report.record_only(file, k, record, side == &a);
      ++shown;
    }
  }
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
    if (std::memcmp(x.data(), y.data(), n * length) != 0) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view ra(x.data() + i * length, length), rb(y.data() + i * length, length);
        if (ra == rb) continue;
        ++total;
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

std::string read_trouble(const SetReader& a, const SetReader& b) {
  for (const SetReader* set : {&a, &b}) {
    for (const MemberFile& m : set->members()) {
      if (!m.open_error.empty()) return m.name + ": " + m.open_error;
    }
  }
  return std::string();
}

}  // namespace

SetDifferences diff_sets(SetReader& a, SetReader& b, bool json, const Emit& emit) {
  Report report(json, emit);
  for (const ItemKind kind : {ItemKind::app, ItemKind::cmd, ItemKind::menu, ItemKind::entry}) {
    KindResult result;
    compare_kind(a, b, kind, kB01, &result);
    show_kind(report, kind, result, a, b);
  }
  KindResult strays;
  for (int member = kB01; member <= kB06; ++member) {
    compare_kind(a, b, ItemKind::stray, member, &strays);
  }
  show_kind(report, ItemKind::stray, strays, a, b);
  KindResult headers;
  compare_kind(a, b, ItemKind::header, kB02, &headers);
  show_kind(report, ItemKind::header, headers, a, b);
  for (const int member : {kB04, kB06}) {
    if (!compare_records(report, a, b, member)) break;
  }
  const long long count = report.finish();
  return {count, Status::in_words(read_trouble(a, b))};
}

}  // namespace kitprune::kitset
