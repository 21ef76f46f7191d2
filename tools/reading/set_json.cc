#include "reading/set_json.h"

#include <algorithm>
#include <charconv>

#include "output/text_escape.h"

namespace kitprune::kitset {
namespace {

void begin(JsonObject& object, std::string_view item) {
  if (!item.empty()) object.string("item", item);
}

}  // namespace

JsonObject::JsonObject(std::string* out) : out_(out) { out_->push_back('{'); }

void JsonObject::key(std::string_view name) {
  if (!first_) out_->push_back(',');
  first_ = false;
  append_json_string(out_, name);
  out_->push_back(':');
}

JsonObject& JsonObject::raw(std::string_view name, std::string_view json) {
  key(name);
  out_->append(json);
  return *this;
}

JsonObject& JsonObject::integer(std::string_view name, long long value) {
  key(name);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_->append(digits, end);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view name, bool value) {
  key(name);
  out_->append(value ? "true" : "false");
  return *this;
}

JsonObject& JsonObject::string(std::string_view name, std::string_view bytes) {
  key(name);
  append_json_string(out_, bytes);
  return *this;
}

JsonObject& JsonObject::text(std::string_view name, std::string_view bytes) {
  return string(name, without_trailing_blanks(bytes));
}

JsonObject& JsonObject::number(std::string_view name, const NumberField& field) {
  if (field.value) return integer(name, *field.value);
  raw(name, "null");
  return text(std::string(name) + "_raw", field.raw);
}

void JsonObject::close() { out_->push_back('}'); }

void name_members(JsonObject& object, std::string_view name_field) {
  object.text("name", columns(name_field, 1, 15)).text("variant", columns(name_field, 16, 1));
}

void application_json(std::string* out, const ApplicationRecord& a, int commands,
                      std::string_view item) {
  JsonObject o(out);
  begin(o, item);
  o.integer("record", static_cast<long long>(a.record))
      .number("number", a.number)
      .text("name", a.name)
      .text("text", a.text)
      .integer("commands", commands)
      .close();
}

void command_json(std::string* out, const CommandRecord& c, std::string_view item) {
  JsonObject o(out);
  begin(o, item);
  o.integer("record", static_cast<long long>(c.record));
  name_members(o, c.name_field);
  o.number("kind", c.kind)
      .number("app", c.application)
      .text("binding", c.binding)
      .text("text", c.text)
      .text("rest", c.rest)
      .close();
}

void menu_json(std::string* out, const MenuRecord& m, std::string_view item) {
  JsonObject o(out);
  begin(o, item);
  o.integer("record", static_cast<long long>(m.record));
  name_members(o, m.name_field);
  o.text("text", m.text).close();
}

void entry_json(std::string* out, const EntryRecord& e, std::string_view item) {
  JsonObject o(out);
  begin(o, item);
  o.integer("record", static_cast<long long>(e.record));
  name_members(o, e.name_field);
  o.number("kind", e.kind).number("source", e.source).close();
}

void stray_json(std::string* out, const StrayRecord& s, std::string_view item) {
  JsonObject o(out);
  begin(o, item);
  o.string("file", s.extension)
      .integer("record", static_cast<long long>(s.record))
      .string("why", s.why)
      .text("bytes", s.bytes)
      .close();
}

void ambiguous_side_json(std::string* out, std::string_view name_field, std::string_view label) {
  label = without_trailing_blanks(label);
  if (label.size() >= 2 && label.front() == '(' && label.back() == ')') {
    label = label.substr(1, label.size() - 2);
  }
  JsonObject o(out);
  name_members(o, name_field);
  o.string("kind", label == "comando" ? std::string_view("command") : label).close();
}

std::string ambiguous_pairs_json(const std::vector<std::string>& report_lines) {
  const auto side = [](std::string* out, std::string_view line) {
    ambiguous_side_json(out, line.substr(0, std::min<std::size_t>(line.size(), 16)),
                        line.size() > 16 ? line.substr(16) : std::string_view());
  };
  std::string out = "[";
  for (std::size_t i = 0; i < report_lines.size(); i += 2) {
    if (i > 0) out.push_back(',');
    out.append("{\"first\":");
    side(&out, report_lines[i]);
    out.append(",\"second\":");
    if (i + 1 < report_lines.size()) {
      side(&out, report_lines[i + 1]);
    } else {
      out.append("null");
    }
    out.push_back('}');
  }
  return out + "]";
}

}  // namespace kitprune::kitset
