#include "run/command_line.h"

#include <cstring>
#include <string>
#include <string_view>

#include "run/console.h"

namespace kitprune {
namespace {

constexpr const char* kUsage[] = {
    "Usage: kitprune [PRINCIPAL [OUTPUT [APPLICATION]]]",
    "",
    "Removes applications from a file set (PRINCIPAL.b01 to PRINCIPAL.b06) and writes",
    "the pruned set under OUTPUT: the application records (.b01), their commands (.b02),",
    "and the expression index (.b05) rebuilt, sorted and checked for ambiguous names.",
    "",
    "  PRINCIPAL    base name of the set to read (asked for when missing; default qv3)",
    "  OUTPUT       base name of the set to write (asked for when missing; default PRINCIPAL,",
    "               which rewrites the set in place)",
    "  APPLICATION  the one application to remove; without it kitprune lists the",
    "               applications and asks for names until an empty answer",
    "",
    "A typed extension (qv3.b01) is dropped. Scratch copies are made in the current",
    "directory (FOR040, FOR041, FOR050, FOR051, or the names in the environment",
    "variables 40, 41, 50, 51) and deleted at the end.",
    "",
    "Exit status: 0 after a normal run, also when nothing was removed; 255 after a",
    "failure (the line \"1\" or an error line \"*ERR* ...\" is written last).",
};

}  // namespace

bool handle_informational_words(int argc, const char* const* argv) {
  if (argc != 2) return false;
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h") {
    for (const char* line : kUsage) write_line(line);
    return true;
  }
  if (word == "--version") {
    show_message(kBanner, "kitprune");
    return true;
  }
  return false;
}

void refuse_long_arguments(int argc, const char* const* argv) {
  for (int i = 1; i <= 3 && i < argc; ++i) {
    if (std::strlen(argv[i]) >= 80) {
      show_message(kTextAlone, "Command-line word " + std::to_string(i) +
                                   " is too long: names are at most 79 bytes");
      stop_with_text("1");
    }
  }
}

}  // namespace kitprune
