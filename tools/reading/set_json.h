// The JSON forms of the items of a set (kitset dump --json, and the items that check, diff
// and plan show). Texts are bytes, not UTF-8 (see output/text_escape.h). A number field is a JSON
// integer when it decodes; when it does not, it is null and its columns, as a text, are in a
// key of their own: the field's key and "_raw" ("number":null,"number_raw":"12a").
#ifndef KITPRUNE_TOOLS_READING_SET_JSON_H_
#define KITPRUNE_TOOLS_READING_SET_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reading/set_reader.h"

namespace kitprune::kitset {

// Builds one JSON object in *out, member by member, in the order given.
class JsonObject {
 public:
  explicit JsonObject(std::string* out);
  // A value that is JSON already.
  JsonObject& raw(std::string_view key, std::string_view json);
  JsonObject& integer(std::string_view key, long long value);
  JsonObject& boolean(std::string_view key, bool value);
  // The bytes as they stand, and without trailing blanks.
  JsonObject& string(std::string_view key, std::string_view bytes);
  JsonObject& text(std::string_view key, std::string_view bytes);
  // An integer, or null and KEY_raw with the columns (trailing blanks dropped).
  JsonObject& number(std::string_view key, const NumberField& field);
  // Writes the closing brace; nothing may be added after it.
  void close();

 private:
  void key(std::string_view name);
  std::string* out_;
  bool first_ = true;
};

// The name (columns 1-15) and the variant (column 16) of a name field as two members.
void name_members(JsonObject& object, std::string_view name_field);

// An item as dump --json shows it, appended to *out; `item`, when not empty, comes first
// as the member "item" (as diff shows items).
void application_json(std::string* out, const ApplicationRecord& a, int commands,
                      std::string_view item = {});
void command_json(std::string* out, const CommandRecord& c, std::string_view item = {});
void menu_json(std::string* out, const MenuRecord& m, std::string_view item = {});
void entry_json(std::string* out, const EntryRecord& e, std::string_view item = {});
void stray_json(std::string* out, const StrayRecord& s, std::string_view item = {});

// One side of an ambiguous pair of kitprune's report, from its line: the name field
// (columns 1-16) and the label behind it ("(comando)" or "(menu)"):
// {"name":..,"variant":..,"kind":"command"} (or "menu"; another label as it stands).
void ambiguous_side_json(std::string* out, std::string_view name_field, std::string_view label);
// The pairs of the report's lines (two lines a pair) as [{"first":{..},"second":{..}},...];
// a last line without its partner has "second":null.
std::string ambiguous_pairs_json(const std::vector<std::string>& report_lines);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_READING_SET_JSON_H_
