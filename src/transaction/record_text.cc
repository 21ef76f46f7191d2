/*
 * Stateless converters between raw bytes or numbers and record text; the two parsers report
 * malformed input by returning false, while encoding and splitting cannot refuse their input.
 */
#include "transaction/record_text.h"

#include <limits>

namespace kitprune {

std::string hex_of(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(text.size() * 2);
  // Unsigned, so that a byte such as 0xff gives index 15 from the shift, not a negative one.
  for (unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// An odd length leaves *text untouched, but a bad digit leaves the bytes decoded before it, so use
// *text only on true.
bool from_hex(std::string_view hex, std::string* text) {
  if (hex.size() % 2 != 0) return false;
  text->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    text->push_back(static_cast<char>(value));
  }
  return true;
}

// The parts are views into the caller's text and must not outlive it; empty text gives one empty
// part.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// *value is written only on success.
bool decimal_of(std::string_view text, std::uint64_t* value) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A number too large for 64 bits is no number, not the value it wraps to.
    if (v > (kLargest - digit) / 10) return false;
    // With v at 1844674407370955161, a next digit 5 passes, as (kLargest - 5) / 10 equals v; a 6
    // gives one less and is refused.
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

}  // namespace kitprune
