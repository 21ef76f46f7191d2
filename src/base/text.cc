/*
 * Copies, measures and compares blank-padded texts. The path questions build on each other: the
 * significant length bounds a backward search for a separator, and the dot is then searched
 * forward from the name's start. Positions count from 1, so an index is one less.
 */
#include "base/text.h"

#include <algorithm>

namespace kitprune {

void FixedText::assign(std::string_view s) {
  const std::size_t n = std::min(s.size(), bytes_.size());
  std::copy_n(s.data(), n, bytes_.data());
  std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(n), bytes_.end(), ' ');
}

int significant_length(std::string_view text) {
  for (std::size_t p = text.size(); p > 0; --p) {
    if (is_significant(static_cast<unsigned char>(text[p - 1]))) return static_cast<int>(p);
  }
  return 0;
}

int name_part_start(std::string_view text) {
  // "/" separates directories here as well as "\" and ":"; without it a dotted directory
  // name would be taken for the extension.
  for (int p = significant_length(text); p >= 1; --p) {
    const char c = text[static_cast<std::size_t>(p - 1)];
    if (c == '\\' || c == ':' || c == '/') return p + 1;
  }
  return 1;
}

int extension_dot_position(std::string_view text) {
  const std::size_t start = static_cast<std::size_t>(name_part_start(text));
  // A path that ends in a separator, as "A:" does, has its name start at 3, past its end.
  if (start > text.size()) return 0;
  const std::size_t q = text.find('.', start - 1);
  return q == std::string_view::npos ? 0 : static_cast<int>(q + 1);
}

bool texts_equal(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.substr(0, b.size()) != b) return false;
  // Only blanks may follow the common part; a tab there makes the texts differ.
  return a.find_first_not_of(' ', b.size()) == std::string_view::npos;
}

}  // namespace kitprune
