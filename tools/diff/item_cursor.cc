// The items of one kind of a set read in file order (diff/diff_items.h).
#include "diff/diff_items.h"
#include "reading/set_json.h"

namespace kitprune::kitset {
namespace {

constexpr std::string_view kMarker = "#1";

}  // namespace

ItemCursor::ItemCursor(SetReader& set, ItemKind kind, int stray_member)
    : set_(set), kind_(kind), member_(stray_member) {
  switch (kind) {
    case ItemKind::app:
      member_ = kB01;
      k_ = 1;
      last_ = set.member(kB01).whole;
      break;
    case ItemKind::cmd:
    case ItemKind::menu:
    case ItemKind::entry:
      member_ = kind == ItemKind::cmd ? kB02 : kind == ItemKind::menu ? kB03 : kB05;
      k_ = 2;
      last_ = set.member(member_).last_data_record();
      break;
    case ItemKind::stray: {
      const MemberFile& m = set.member(member_);
      last_ = m.whole;
      if (member_ == kB01) {
        skip_ = set.application_run();
        k_ = 1;
      } else if (member_ == kB02 || member_ == kB03 || member_ == kB05) {
        k_ = std::max<std::uint64_t>(m.last_data_record() + 1, 2);
      } else {
        k_ = m.whole + 1;
      }
      break;
    }
    case ItemKind::header:
      member_ = kB02;  // then b03 and b05
      break;
  }
}

bool ItemCursor::next_record(std::uint64_t* k) {
  if (kind_ == ItemKind::stray && skip_.contains(k_)) k_ = skip_.last + 1;
  if (k_ > last_) return false;
  *k = k_++;
  return true;
}

bool ItemCursor::next_header(Item* item) {
  while (member_ <= kB05) {
    const int i = member_;
    member_ = member_ == kB02 ? kB03 : member_ == kB03 ? kB05 : kB06;
    if (set_.member(i).whole == 0) continue;
    if (!set_.read(i, 1, &item->bytes)) return false;
    item->record = 1;
    item->extension = set_.member(i).extension;
    item->records = set_.member(i).whole;
    return true;
  }
  return false;
}

bool ItemCursor::next_cut(Item* item) {
  const MemberFile& m = set_.member(member_);
  if (kind_ != ItemKind::stray || !m.cut || cut_done_) return false;
  cut_done_ = true;
  item->record = m.whole + 1;
  item->bytes = *m.cut;
  item->extension = m.extension;
  item->why = "cut-short";
  return true;
}

// The run begins at the first record that is marked and ends before the first one behind
// it that is not.
bool ItemCursor::next_application(std::uint64_t k, Item* item) {
  const bool marked = item->bytes.starts_with(kMarker);
  ApplicationRun& run = skip_;  // the run found so far
  if (run.first == 0) {
    while (!item->bytes.starts_with(kMarker)) {
      if (!next_record(&k)) {
        set_.remember_application_run(ApplicationRun{});
        return false;
      }
      if (!set_.read(member_, k, &item->bytes)) return false;
      item->record = k;
    }
    run.first = k;
  } else if (!marked) {
    set_.remember_application_run(run);
    last_ = 0;
    return false;
  }
  run.last = k;
  if (k == set_.member(member_).whole) set_.remember_application_run(run);
  // Its commands are counted where it is shown, not for every application read.
  return true;
}

bool ItemCursor::entry_target(std::uint64_t k, Item* item) {
  const EntryRecord e = entry_of(k, item->bytes);
  item->target = "nothing " + number_text(e.source);
  if (!e.source.value || !e.kind.value || (*e.kind.value != 1 && *e.kind.value != 8)) {
    return true;
  }
  const int file = *e.kind.value == 1 ? kB02 : kB03;
  const long long source = *e.source.value;
  if (source < 2 || static_cast<std::uint64_t>(source) > set_.member(file).last_data_record()) {
    return true;
  }
  std::string record;
  if (!set_.read(file, static_cast<std::uint64_t>(source), &record)) return false;
  if (file == kB02) {
    const CommandRecord c = command_of(static_cast<std::uint64_t>(source), record);
    item->target =
        "cmd" + std::string(c.name_field) + number_text(c.kind) + " " + number_text(c.application);
  } else {
    item->target = "menu" + std::string(menu_of(0, record).name_field);
  }
  return true;
}

bool ItemCursor::next(Item* item) {
  if (kind_ == ItemKind::header) return next_header(item);
  const MemberFile& m = set_.member(member_);
  if (!m.readable()) return false;
  std::uint64_t k = 0;
  if (!next_record(&k)) return next_cut(item);
  if (!set_.read(member_, k, &item->bytes)) return false;
  item->record = k;
  switch (kind_) {
    case ItemKind::app:
      return next_application(k, item);
    case ItemKind::entry:
      return entry_target(k, item);
    case ItemKind::stray:
      item->extension = m.extension;
      item->why = member_ != kB01                    ? "behind-count"
                  : item->bytes.starts_with(kMarker) ? "behind-application-run"
                                                     : "not-application";
      return true;
    default:
      return true;
  }
}

}  // namespace kitprune::kitset
