// The items that kitset diff compares, read one at a time from a set: what pairs two items
// (their key), what is compared once they are paired, and how an item is shown.
#ifndef KITPRUNE_TOOLS_DIFF_DIFF_ITEMS_H_
#define KITPRUNE_TOOLS_DIFF_DIFF_ITEMS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reading/set_reader.h"

namespace kitprune::kitset {

enum class ItemKind { app, cmd, menu, entry, stray, header };

// The name diff shows for the kind ("app", "cmd", ...).
std::string_view kind_name(ItemKind kind);

// One item as read: its record and the facts about its set that it is shown or compared with.
struct Item {
  std::uint64_t record = 0;
  std::string bytes;          // the record (a stray's bytes)
  std::string extension;      // a stray's or a header's file
  std::string why;            // a stray's reason
  std::string target;         // an index entry: the command or menu it points at, or nothing
  std::uint64_t records = 0;  // a header: the whole records of its file
  int commands = 0;           // an application: its commands of kind 25 or 26, once shown
};

// Whether two items are the same in everything diff looks at (the record number aside).
bool same_item(const Item& a, const Item& b);
// What pairs items of one kind, and what is compared once paired; each is equal for two
// items exactly when the fields diff shows for it are equal.
std::string key_of(ItemKind kind, const Item& item);
std::string compared_of(ItemKind kind, const Item& item);

// The lines of diff, without their "- ", "+ " or "~ ": an item, and the change of a pair.
std::string item_line(ItemKind kind, const Item& item);
std::string change_line(ItemKind kind, const Item& a, const Item& b);
// The item as dump --json shows it, "item" first, or without "item" (for a change).
std::string item_json(ItemKind kind, const Item& item, bool with_kind);

// The items of one kind of a set in file order. For strays, one file's at a time.
class ItemCursor {
 public:
  // `extension` chooses the file of strays (ignored for the other kinds).
  ItemCursor(SetReader& set, ItemKind kind, int stray_member = kB01);
  // The next item into *item; false at the end, or at a record that cannot be read (the
  // set's file then has its open_error).
  bool next(Item* item);

 private:
  bool next_record(std::uint64_t* k);
  // The parts of next(): the header records in turn, the cut-short end of a stray file,
  // one record of the application run, and what an index entry points at.
  bool next_header(Item* item);
  bool next_cut(Item* item);
  bool next_application(std::uint64_t k, Item* item);
  bool entry_target(std::uint64_t k, Item* item);
  SetReader& set_;
  ItemKind kind_;
  int member_;
  std::uint64_t k_ = 0, last_ = 0;
  ApplicationRun skip_;
  bool cut_done_ = false;
};

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_DIFF_DIFF_ITEMS_H_
