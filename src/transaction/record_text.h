// The plain-text pieces that the commit record and the kept generation's description share:
// names coded in hex (a base name may hold any byte but NUL), fields split at a separator,
// and decimal numbers.
#ifndef KITPRUNE_TRANSACTION_RECORD_TEXT_H_
#define KITPRUNE_TRANSACTION_RECORD_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kitprune {

// Two lower-case hex digits a byte.
std::string hex_of(std::string_view text);
// The bytes of hex_of's form; false for anything else.
bool from_hex(std::string_view hex, std::string* text);
// The pieces between the separators, empty ones included.
std::vector<std::string_view> split_at(std::string_view text, char separator);
// Digits only, of a value that fits in 64 bits; false for anything else.
bool decimal_of(std::string_view text, std::uint64_t* value);

}  // namespace kitprune

#endif  // KITPRUNE_TRANSACTION_RECORD_TEXT_H_
