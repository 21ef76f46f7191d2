// The one way kitset writes bytes of a set as text. Record bytes are no UTF-8 and may hold
// anything; these forms show every byte unambiguously and fit on one line:
//   quoted:       in double quotes; bytes 0-31 and 127-255 as \xNN (two upper-case hex
//                 digits), the quote as \" and the backslash as \\; every other byte (32-126)
//                 stands for itself.
//   json_string:  a JSON string; bytes 0-31 and 127-255 as \u00nn (the byte's value in two
//                 lower-case hex digits, so \xE9 of the quoted form is \u00e9), the quote as
//                 \" and the backslash as \\; the result is valid JSON for any bytes.
// The "text" forms drop trailing blanks first (a record's fields are blank-padded).
#ifndef KITPRUNE_TOOLS_OUTPUT_TEXT_ESCAPE_H_
#define KITPRUNE_TOOLS_OUTPUT_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

namespace kitprune::kitset {

// The bytes without their trailing blanks (byte 32).
std::string_view without_trailing_blanks(std::string_view bytes);

// The bytes as they stand, in double quotes.
std::string quoted_bytes(std::string_view bytes);
// The same without trailing blanks: how dump, check, plan and diff show a text.
std::string quoted(std::string_view text);

// A JSON string of the bytes as they stand.
std::string json_string(std::string_view bytes);
// The same without trailing blanks, as texts of records are shown.
std::string json_text(std::string_view text);

// Appends the forms to *out (for output built piece by piece).
void append_quoted(std::string* out, std::string_view bytes);
void append_json_string(std::string* out, std::string_view bytes);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_OUTPUT_TEXT_ESCAPE_H_
