#include "output/text_escape.h"

namespace kitprune::kitset {
namespace {

bool shown_as_it_stands(unsigned char byte) { return byte >= 32 && byte <= 126; }

}  // namespace

std::string_view without_trailing_blanks(std::string_view bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == ' ') --end;
  return bytes.substr(0, end);
}

namespace {

// Quotes the bytes: a quote and a backslash behind a backslash, a byte not shown as it stands
// as `prefix` and two hex digits. Runs of bytes shown as they stand go in whole.
void append_escaped(std::string* out, std::string_view bytes, std::string_view prefix,
                    const char* digits) {
  out->push_back('"');
  std::size_t run = 0;  // where the run of bytes not yet appended begins
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    const auto byte = static_cast<unsigned char>(c);
    if (shown_as_it_stands(byte) && c != '"' && c != '\\') continue;
    out->append(bytes.substr(run, i - run));
    run = i + 1;
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else {
      out->append(prefix);
      out->push_back(digits[byte >> 4]);
      out->push_back(digits[byte & 15]);
    }
  }
  out->append(bytes.substr(run));
  out->push_back('"');
}

}  // namespace

void append_quoted(std::string* out, std::string_view bytes) {
  append_escaped(out, bytes, "\\x", "0123456789ABCDEF");
}

void append_json_string(std::string* out, std::string_view bytes) {
  append_escaped(out, bytes, "\\u00", "0123456789abcdef");
}

std::string quoted_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  append_quoted(&out, bytes);
  return out;
}

std::string quoted(std::string_view text) { return quoted_bytes(without_trailing_blanks(text)); }

std::string json_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  append_json_string(&out, bytes);
  return out;
}

std::string json_text(std::string_view text) { return json_string(without_trailing_blanks(text)); }

}  // namespace kitprune::kitset
