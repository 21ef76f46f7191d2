// The JSON form of a set and of its items (kitset dump --json, and the items that diff
// and plan show). Texts are bytes, not UTF-8: a byte above 127 becomes \u00XX with the
// byte's value, as do control characters, so the text is valid JSON for any set.
#ifndef KITPRUNE_TOOLS_SET_JSON_H_
#define KITPRUNE_TOOLS_SET_JSON_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "set_dump.h"

namespace kitprune::kitset {

// A JSON string of the bytes as they stand.
std::string json_string(std::string_view bytes);
// The same with trailing blanks dropped, as texts of records are shown.
std::string json_text(std::string_view bytes);
// A number, or the field's columns as a text when they do not decode.
std::string json_number(const NumberField& field);

// An object of members given in order: {"key":value,...}; values are JSON already.
std::string json_object(const std::vector<std::pair<std::string, std::string>>& members);
std::string json_array(const std::vector<std::string>& values);

std::string application_json(const ApplicationRecord& a, const SetView& view);
std::string command_json(const CommandRecord& c);
std::string menu_json(const MenuRecord& m);
std::string entry_json(const EntryRecord& e);
std::string stray_json(const StrayRecord& s);

// The content of dump_lines() as one object (the format is in kitset.1).
std::string dump_json(const SetImage& image);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_SET_JSON_H_
