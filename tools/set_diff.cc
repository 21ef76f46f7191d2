#include "set_diff.h"

#include <deque>
#include <map>
#include <utility>

#include "set_json.h"

namespace kitprune::kitset {
namespace {

// One field of an item: its shown value and what is compared (an empty `compared` is
// shown only: the record number, which a removal elsewhere changes).
struct Field {
  std::string name;
  std::string shown;
  std::string compared;
  bool in_line = true;  // false: shown only where it changed
};

struct Item {
  std::string kind;
  std::vector<Field> key;     // identifies the item
  std::vector<Field> fields;  // compared once two items share the key
  std::string json;           // the object as dump --json shows it, without "item"

  std::string key_text() const {
    std::string text = kind;
    for (const Field& f : key) text.append(1, '\0').append(f.shown);
    return text;
  }
};

std::string with_kind(const Item& item, const std::string& json) {
  return "{\"item\":" + json_string(item.kind) + (json.size() > 2 ? "," : "") + json.substr(1);
}

// The kind, the fields that are only shown (the record number), the key, the rest.
std::string line_of(const Item& item) {
  std::string line = item.kind;
  const auto add = [&line](const Field& f) {
    line.append(" ").append(f.name).append("=").append(f.shown);
  };
  for (const Field& f : item.fields) {
    if (f.compared.empty()) add(f);
  }
  for (const Field& f : item.key) add(f);
  for (const Field& f : item.fields) {
    if (f.in_line && !f.compared.empty()) add(f);
  }
  return line;
}

bool differs(const Item& a, const Item& b) {
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].compared != b.fields[i].compared) return true;
  }
  return false;
}

std::string change_line(const Item& a, const Item& b) {
  std::string line = a.kind;
  for (const Field& f : a.key) line.append(" ").append(f.name).append("=").append(f.shown);
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].compared == b.fields[i].compared) continue;
    line.append(" ").append(a.fields[i].name).append("=").append(a.fields[i].shown);
    line.append("->").append(b.fields[i].shown);
  }
  return line;
}

// Pairs the items of A and B of one kind by key, in order; what is left over is only in
// one of them.
void compare_items(const std::vector<Item>& a, const std::vector<Item>& b, SetDifference* d,
                   int limit = -1) {
  std::map<std::string, std::deque<std::size_t>> unpaired;
  for (std::size_t i = 0; i < a.size(); ++i) unpaired[a[i].key_text()].push_back(i);
  std::vector<bool> paired(a.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> changes;
  std::vector<std::size_t> added;
  for (std::size_t j = 0; j < b.size(); ++j) {
    auto it = unpaired.find(b[j].key_text());
    if (it == unpaired.end() || it->second.empty()) {
      added.push_back(j);
      continue;
    }
    const std::size_t i = it->second.front();
    it->second.pop_front();
    paired[i] = true;
    if (differs(a[i], b[j])) changes.emplace_back(i, j);
  }
  int shown = 0;
  int more = 0;
  const auto take = [&]() {
    if (limit >= 0 && shown >= limit) {
      ++more;
      return false;
    }
    ++shown;
    return true;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (paired[i] || !take()) continue;
    d->lines.push_back("- " + line_of(a[i]));
    d->only_a.push_back(with_kind(a[i], a[i].json));
  }
  for (const std::size_t j : added) {
    if (!take()) continue;
    d->lines.push_back("+ " + line_of(b[j]));
    d->only_b.push_back(with_kind(b[j], b[j].json));
  }
  for (const auto& [i, j] : changes) {
    if (!take()) continue;
    d->lines.push_back("~ " + change_line(a[i], b[j]));
    d->changed.push_back("{\"item\":" + json_string(a[i].kind) + ",\"a\":" + a[i].json +
                         ",\"b\":" + b[j].json + "}");
  }
  if (more > 0) {
    const std::string& kind = a.empty() ? b.front().kind : a.front().kind;
    d->lines.push_back("~ " + kind + " and " + std::to_string(more) + " more records differ");
    d->changed.push_back(
        json_object({{"item", json_string(kind)}, {"more", std::to_string(more)}}));
  }
}

Field shown_only(std::string name, std::string shown) {
  return {std::move(name), std::move(shown), std::string(), true};
}

Field field(std::string name, std::string shown) {
  std::string compared = shown;
  return {std::move(name), std::move(shown), std::move(compared), true};
}

std::string name_part(const std::string& name_field) { return quoted(name_field.substr(0, 15)); }
std::string variant_part(const std::string& name_field) { return quoted(name_field.substr(15)); }

// What an index entry points at: the key of the command or menu record it names (a change
// inside that record is the record's difference, not the entry's).
std::string target_of(const EntryRecord& e, const SetView& view) {
  if (e.source.value && e.kind.value == 1) {
    for (const CommandRecord& c : view.commands) {
      if (c.record == *e.source.value) {
        return "cmd" + c.name_field + number_text(c.kind) + " " + number_text(c.application);
      }
    }
  } else if (e.source.value && e.kind.value == 8) {
    for (const MenuRecord& m : view.menus) {
      if (m.record == *e.source.value) return "menu" + m.name_field;
    }
  }
  return "nothing " + number_text(e.source);
}

struct Items {
  std::vector<Item> applications, commands, menus, entries, strays, headers;
  std::vector<Item> records[2];  // b04, b06
};

Items items_of(const SetImage& image) {
  const SetView view = view_set(image);
  Items items;
  for (const ApplicationRecord& a : view.applications) {
    items.applications.push_back(
        {"app",
         {field("name", quoted(a.name))},
         {shown_only("record", std::to_string(a.record)), field("number", number_text(a.number)),
          field("text", quoted(a.text))},
         application_json(a, view)});
  }
  for (const CommandRecord& c : view.commands) {
    items.commands.push_back(
        {"cmd",
         {field("name", name_part(c.name_field)), field("variant", variant_part(c.name_field)),
          field("kind", number_text(c.kind)), field("app", number_text(c.application))},
         {shown_only("record", std::to_string(c.record)),
          field("binding", quoted(c.binding)),
          {"text", quoted(c.text), quoted(c.text), false},
          {"rest", quoted(c.rest), quoted(c.rest), false}},
         command_json(c)});
  }
  for (const MenuRecord& m : view.menus) {
    items.menus.push_back(
        {"menu",
         {field("name", name_part(m.name_field)), field("variant", variant_part(m.name_field))},
         {shown_only("record", std::to_string(m.record)), field("text", quoted(m.text))},
         menu_json(m)});
  }
  for (const EntryRecord& e : view.entries) {
    items.entries.push_back(
        {"entry",
         {field("name", name_part(e.name_field)), field("variant", variant_part(e.name_field)),
          field("kind", number_text(e.kind))},
         {shown_only("record", std::to_string(e.record)),
          {"source", number_text(e.source), target_of(e, view), true}},
         entry_json(e)});
  }
  for (const StrayRecord& s : view.strays) {
    items.strays.push_back(
        {"stray",
         {field("file", s.extension), field("why", s.why), field("bytes", quoted(s.bytes))},
         {shown_only("record", std::to_string(s.record))},
         stray_json(s)});
  }
  for (const char* extension : {"b02", "b03", "b05"}) {
    const MemberImage& m = image.member(extension);
    if (m.records.empty()) continue;
    const NumberField count = record_number_field(m.records[0], 1);
    const bool matches = count.value == static_cast<int>(m.records.size());
    const std::string rest = quoted(record_columns(m.records[0], 5, m.record_length - 4));
    items.headers.push_back(
        {"header",
         {field("file", extension)},
         {{"count", number_text(count), matches ? "matches the records" : number_text(count), true},
          field("rest", rest)},
         json_object({{"file", json_string(extension)},
                      {"count", json_number(count)},
                      {"rest", json_text(record_columns(m.records[0], 5, m.record_length - 4))}})});
  }
  const char* const kCopied[] = {"b04", "b06"};
  for (int f = 0; f < 2; ++f) {
    const MemberImage& m = image.member(kCopied[f]);
    for (std::size_t k = 0; k < m.records.size(); ++k) {
      const std::string record = std::to_string(k + 1);
      items.records[f].push_back(
          {kCopied[f],
           {field("record", record)},
           {field("bytes", quoted(m.records[k]))},
           json_object({{"record", record}, {"bytes", json_text(m.records[k])}})});
    }
  }
  return items;
}

}  // namespace

SetDifference diff_sets(const SetImage& a, const SetImage& b) {
  const Items in_a = items_of(a);
  const Items in_b = items_of(b);
  SetDifference d;
  compare_items(in_a.applications, in_b.applications, &d);
  compare_items(in_a.commands, in_b.commands, &d);
  compare_items(in_a.menus, in_b.menus, &d);
  compare_items(in_a.entries, in_b.entries, &d);
  compare_items(in_a.strays, in_b.strays, &d);
  compare_items(in_a.headers, in_b.headers, &d);
  for (int f = 0; f < 2; ++f) {
    compare_items(in_a.records[f], in_b.records[f], &d, kShownRecordDifferences);
  }
  return d;
}

}  // namespace kitprune::kitset
