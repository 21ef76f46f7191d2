// The command line, stored once at start in a small fixed table.
#ifndef KITPRUNE_RUN_ARGUMENTS_H_
#define KITPRUNE_RUN_ARGUMENTS_H_

#include <cstdint>

#include "base/text.h"
#include "run/run_context.h"

namespace kitprune {

// Stores the platform's argument vector: at most 10 words, each cut to 79 bytes.
void store_arguments(ArgumentTable& table, int argc, const char* const* argv);

// Number of stored words, the program name included.
int argument_count(const ArgumentTable& table);
// Copies slot `index` with its terminating zero byte into buffer (80 bytes): status 0, or -1
// for an index outside the table (buffer untouched).
void fetch_argument(const ArgumentTable& table, std::int16_t index, char* buffer,
                    std::int16_t* status);
// Argument `index` as a blank-padded text, cut at its first control character; the text
// is left as it was when the index is outside the table.
void argument_text(const ArgumentTable& table, std::int16_t index, FixedText& text,
                   std::int16_t* status);

}  // namespace kitprune

#endif  // KITPRUNE_RUN_ARGUMENTS_H_
