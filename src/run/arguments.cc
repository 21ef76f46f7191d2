#include "run/arguments.h"

#include <cstring>

namespace kitprune {
void store_arguments(ArgumentTable& table, int argc, const char* const* argv) {
  table = ArgumentTable{};
  table.count = argc < 0 ? 0 : (argc > kArgumentSlots ? kArgumentSlots : argc);
  for (int i = 0; i < table.count; ++i) {
    const char* word = argv[i] != nullptr ? argv[i] : "";
    const std::size_t length = std::strlen(word);
    const std::size_t kept = length < kArgumentSlotSize - 1 ? length : kArgumentSlotSize - 1;
    std::memcpy(table.slots[i], word, kept);
    table.slots[i][kept] = '\0';
  }
}

int argument_count(const ArgumentTable& table) { return table.count; }

void fetch_argument(const ArgumentTable& table, std::int16_t index, char* buffer,
                    std::int16_t* status) {
  if (index < 0 || index >= table.count) {
    *status = -1;
    return;
  }
  *status = 0;
  std::memcpy(buffer, table.slots[index], std::strlen(table.slots[index]) + 1);
}

void argument_text(const ArgumentTable& table, std::int16_t index, FixedText& text,
                   std::int16_t* status) {
  char buffer[kArgumentSlotSize];
  fetch_argument(table, index, buffer, status);
  if (*status != 0) return;
  const int n = static_cast<int>(text.size());
  for (int p = 1; p <= n; ++p) {
    const unsigned char c = p <= kArgumentSlotSize ? static_cast<unsigned char>(buffer[p - 1]) : 0;
    if (c < 32) {
      // The terminator, a tab or any other control character ends the word.
      for (int q = p; q <= n; ++q) text.set(q, ' ');
      return;
    }
    text.set(p, static_cast<char>(c));
  }
}

}  // namespace kitprune
