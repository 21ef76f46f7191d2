#include "diff/diff_items.h"

#include "output/text_escape.h"
#include "reading/set_json.h"

namespace kitprune::kitset {
namespace {

// Parts of a key or a compared text, each with its length, so that no two lists of parts
// give the same text.
void add(std::string* out, std::string_view part) {
  const std::size_t n = part.size();
  out->push_back(static_cast<char>(n & 0xff));
  out->push_back(static_cast<char>(n >> 8));
  out->append(part);
}
void add_text(std::string* out, std::string_view bytes) {
  add(out, without_trailing_blanks(bytes));
}
// A number as number_text shows it: its value, or its columns as a text.
void add_number(std::string* out, const NumberField& field) {
  std::string part(1, field.value ? 'v' : 'r');
  if (field.value) {
    part.append(std::to_string(*field.value));
  } else {
    part.append(without_trailing_blanks(field.raw));
  }
  add(out, part);
}

bool header_matches(const Item& item, const NumberField& count) {
  return count.value && *count.value >= 0 &&
         static_cast<std::uint64_t>(*count.value) == item.records;
}

std::string_view name_part(std::string_view name_field) { return columns(name_field, 1, 15); }
std::string_view variant_part(std::string_view name_field) { return columns(name_field, 16, 1); }

// One shown field: " name=value".
void field(std::string* out, std::string_view name, std::string_view shown) {
  out->push_back(' ');
  out->append(name).push_back('=');
  out->append(shown);
}
void text_field(std::string* out, std::string_view name, std::string_view bytes) {
  field(out, name, quoted(bytes));
}
// A field that changed: " name=old->new", or nothing when it did not.
void changed(std::string* out, std::string_view name, const std::string& a, const std::string& b) {
  if (a == b) return;
  field(out, name, a);
  out->append("->").append(b);
}

// The key fields of the item, as lines show them.
void key_fields(std::string* out, ItemKind kind, const Item& item) {
  const std::string_view r = item.bytes;
  switch (kind) {
    case ItemKind::app:
      text_field(out, "name", columns(r, 7, 20));
      break;
    case ItemKind::cmd:
      text_field(out, "name", name_part(r));
      text_field(out, "variant", variant_part(r));
      field(out, "kind", number_text(number_field(r, 97)));
      field(out, "app", number_text(number_field(r, 105)));
      break;
    case ItemKind::menu:
      text_field(out, "name", name_part(r));
      text_field(out, "variant", variant_part(r));
      break;
    case ItemKind::entry:
      text_field(out, "name", name_part(r));
      text_field(out, "variant", variant_part(r));
      field(out, "kind", number_text(number_field(r, 17)));
      break;
    case ItemKind::stray:
      field(out, "file", item.extension);
      field(out, "why", item.why);
      text_field(out, "bytes", r);
      break;
    case ItemKind::header:
      field(out, "file", item.extension);
      break;
  }
}

}  // namespace

std::string_view kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::app:
      return "app";
    case ItemKind::cmd:
      return "cmd";
    case ItemKind::menu:
      return "menu";
    case ItemKind::entry:
      return "entry";
    case ItemKind::stray:
      return "stray";
    case ItemKind::header:
      return "header";
  }
  return "";
}

bool same_item(const Item& a, const Item& b) {
  return a.bytes == b.bytes && a.target == b.target && a.extension == b.extension &&
         a.why == b.why && a.records == b.records;
}

std::string key_of(ItemKind kind, const Item& item) {
  const std::string_view r = item.bytes;
  std::string key;
  switch (kind) {
    case ItemKind::app:
      add_text(&key, columns(r, 7, 20));
      break;
    case ItemKind::cmd:
      add_text(&key, name_part(r));
      add_text(&key, variant_part(r));
      add_number(&key, number_field(r, 97));
      add_number(&key, number_field(r, 105));
      break;
    case ItemKind::menu:
      add_text(&key, name_part(r));
      add_text(&key, variant_part(r));
      break;
    case ItemKind::entry:
      add_text(&key, name_part(r));
      add_text(&key, variant_part(r));
      add_number(&key, number_field(r, 17));
      break;
    case ItemKind::stray:
      add(&key, item.extension);
      add(&key, item.why);
      add_text(&key, r);
      break;
    case ItemKind::header:
      add(&key, item.extension);
      break;
  }
  return key;
}

std::string compared_of(ItemKind kind, const Item& item) {
  const std::string_view r = item.bytes;
  std::string compared;
  switch (kind) {
    case ItemKind::app:
      add_number(&compared, number_field(r, 3));
      add_text(&compared, columns(r, 27, 56));
      break;
    case ItemKind::cmd:
      add_text(&compared, columns(r, 97, 16));
      add_text(&compared, columns(r, 17, 80));
      add_text(&compared, columns(r, 113, 137));
      break;
    case ItemKind::menu:
      add_text(&compared, columns(r, 17, 40));
      break;
    case ItemKind::entry:
      add(&compared, item.target);
      break;
    case ItemKind::stray:
      break;
    case ItemKind::header: {
      const NumberField count = number_field(r, 1);
      if (header_matches(item, count)) {
        add(&compared, "matches");
      } else {
        add_number(&compared, count);
      }
      add_text(&compared, columns(r, 5, static_cast<int>(r.size()) - 4));
      break;
    }
  }
  return compared;
}

std::string item_line(ItemKind kind, const Item& item) {
  std::string line(kind_name(kind));
  const std::string_view r = item.bytes;
  if (kind != ItemKind::header) field(&line, "record", std::to_string(item.record));
  key_fields(&line, kind, item);
  switch (kind) {
    case ItemKind::app:
      field(&line, "number", number_text(number_field(r, 3)));
      text_field(&line, "text", columns(r, 27, 56));
      break;
    case ItemKind::cmd:
      text_field(&line, "binding", columns(r, 97, 16));
      break;
    case ItemKind::menu:
      text_field(&line, "text", columns(r, 17, 40));
      break;
    case ItemKind::entry:
      field(&line, "source", number_text(number_field(r, 21)));
      break;
    case ItemKind::stray:
      break;
    case ItemKind::header:
      field(&line, "count", number_text(number_field(r, 1)));
      text_field(&line, "rest", columns(r, 5, static_cast<int>(r.size()) - 4));
      break;
  }
  return line;
}

std::string change_line(ItemKind kind, const Item& a, const Item& b) {
  std::string line(kind_name(kind));
  key_fields(&line, kind, a);
  const std::string_view x = a.bytes, y = b.bytes;
  const auto text_change = [&](std::string_view name, int first, int width) {
    changed(&line, name, quoted(columns(x, first, width)), quoted(columns(y, first, width)));
  };
  switch (kind) {
    case ItemKind::app:
      changed(&line, "number", number_text(number_field(x, 3)), number_text(number_field(y, 3)));
      text_change("text", 27, 56);
      break;
    case ItemKind::cmd:
      text_change("binding", 97, 16);
      text_change("text", 17, 80);
      text_change("rest", 113, 137);
      break;
    case ItemKind::menu:
      text_change("text", 17, 40);
      break;
    case ItemKind::entry:
      // Compared by what it points at; shown by its record number.
      if (a.target != b.target) {
        field(&line, "source", number_text(number_field(x, 21)));
        line.append("->").append(number_text(number_field(y, 21)));
      }
      break;
    case ItemKind::stray:
      break;
    case ItemKind::header: {
      const NumberField ca = number_field(x, 1), cb = number_field(y, 1);
      const bool ma = header_matches(a, ca), mb = header_matches(b, cb);
      if (!(ma && mb) && (ma != mb || number_text(ca) != number_text(cb))) {
        field(&line, "count", number_text(ca));
        line.append("->").append(number_text(cb));
      }
      text_change("rest", 5, static_cast<int>(x.size()) - 4);
      break;
    }
  }
  return line;
}

std::string item_json(ItemKind kind, const Item& item, bool with_kind) {
  std::string out;
  const std::string_view item_name = with_kind ? kind_name(kind) : std::string_view();
  const std::string_view r = item.bytes;
  switch (kind) {
    case ItemKind::app:
      application_json(&out, application_of(item.record, r), item.commands, item_name);
      break;
    case ItemKind::cmd:
      command_json(&out, command_of(item.record, r), item_name);
      break;
    case ItemKind::menu:
      menu_json(&out, menu_of(item.record, r), item_name);
      break;
    case ItemKind::entry:
      entry_json(&out, entry_of(item.record, r), item_name);
      break;
    case ItemKind::stray:
      stray_json(&out, {item.extension, item.record, item.why, r}, item_name);
      break;
    case ItemKind::header: {
      JsonObject o(&out);
      if (with_kind) o.string("item", item_name);
      o.string("file", item.extension)
          .number("count", number_field(r, 1))
          .text("rest", columns(r, 5, static_cast<int>(r.size()) - 4))
          .close();
      break;
    }
  }
  return out;
}

}  // namespace kitprune::kitset
