#include "run/command_line.h"

#include <string>
#include <string_view>

#include "console/console.h"
#include "run/arguments.h"

#ifndef KITPRUNE_VERSION
#define KITPRUNE_VERSION "unknown"
#endif

namespace kitprune {
namespace {

constexpr const char* kUsage[] = {
    "Usage: kitprune [PRINCIPAL [OUTPUT [APPLICATION ...]]]",
    "       kitprune --help | -h | --version",
    "",
    "Removes applications from a file set (PRINCIPAL.b01 to PRINCIPAL.b06) and",
    "writes the pruned set under OUTPUT: the application records (.b01), their",
    "commands (.b02), and the expression index (.b05) rebuilt, sorted and checked",
    "for ambiguous names.",
    "",
    "  PRINCIPAL    base name of the set to read (asked for when missing; default",
    "               qv3)",
    "  OUTPUT       base name of the set to write (asked for when missing; default",
    "               PRINCIPAL, which rewrites the set in place)",
    "  APPLICATION  the applications to remove, each in turn (at most 7); the set is",
    "               written once, after the last. Without them kitprune lists the",
    "               applications and asks for names until an empty answer.",
    "",
    "  --help, -h   show this text",
    "  --version    show the version",
    "",
    "At most 9 words, names of at most 79 bytes. A word that begins with \"-\" is an",
    "option: --help, -h and --version are known as the only word, and any other",
    "option is refused before anything is read or written. A set whose name begins",
    "with \"-\" is given as ./-name.",
    "",
    "A typed extension is dropped (qv3.b01 names the set qv3). Standard error says",
    "so when what is dropped is no extension of a set (res.new names the set res),",
    "and names each application of the command line that is not found.",
    "",
    "An output set that another process holds, or may hold, is not written",
    "(\"Someone is using output binary files\"); where it cannot be told, standard",
    "error says so and why. Files that a run only reads are opened for reading only.",
    "",
    "Scratch copies are made new in the current directory (FOR040, FOR041, FOR050,",
    "FOR051, or the names in the environment variables 40, 41, 50, 51) and deleted",
    "at the end; a name taken by anything but a leftover file of the user's own is",
    "refused. No file of the current directory ever becomes a file of a set.",
    "",
    "Replaced files are kept beside the set; kitset undo OUTPUT puts them back.",
    "",
    "Exit status: 0 after a normal run, also when nothing was removed; 255 after a",
    "failure (the line \"1\" or an error line \"*ERR* ...\" is written last). Every",
    "failure also says why in one line on standard error (\"kitprune: ...\").",
};

// Counted in bytes of the word, before the dots are added: a 41-byte word shows 40 bytes and
// "...", a 40-byte word is shown whole.
constexpr std::size_t kShownOptionLength = 40;

// The word as the refusal shows it: control characters as "?", so that a word cannot steer
// the terminal, and a long word cut.
std::string shown_word(std::string_view word) {
  std::string shown;
  for (const char c : word.substr(0, kShownOptionLength)) {
    // Unsigned, so that bytes from 128 up pass through unchanged instead of comparing as less than
    // 32.
    const unsigned char u = static_cast<unsigned char>(c);
    shown.push_back(u < 32 || u == 127 ? '?' : c);
  }
  if (word.size() > kShownOptionLength) shown.append("...");
  return shown;
}

// The refusal of the command line: its line on standard output and the reason on standard
// error; both empty when the run may go on.
struct Refusal {
  // This field alone decides whether there is a refusal, so each refusal must fill it.
  std::string message;
  std::string reason;
};

// Returns the first problem found and looks no further. Within a word the dash is tested before
// the length, so a 90-byte word that begins with "-" is reported as an option.
Refusal unusable_words(int argc, const char* const* argv) {
  // argc counts the program name, the messages do not: with 10 slots, an argc of 11 is refused as
  // 10 words given, at most 9.
  if (argc > kArgumentSlots) {
    return {"Too many command-line words: " + std::to_string(argc - 1) + " given, at most " +
                std::to_string(kArgumentSlots - 1) + " (see kitprune --help)",
            std::to_string(argc - 1) + " command-line words: the words after the " +
                std::to_string(kArgumentSlots - 1) + "th would not be seen"};
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    const std::string number = std::to_string(i);
    // An empty word passes, while a lone "-" is refused.
    if (!word.empty() && word.front() == '-') {
      return {"Command-line word " + number + " is an option, not a name: " + shown_word(word) +
                  " (see kitprune --help)",
              "command-line word " + number + ": " + shown_word(word) +
                  ": an option where a name belongs (--help, -h and --version come alone)"};
    }
    // The slot also needs a terminating zero, so 79 bytes still fit and 80 are refused.
    if (word.size() >= kArgumentSlotSize) {
      return {"Command-line word " + number + " is too long: names are at most 79 bytes",
              "command-line word " + number + ": " + std::to_string(word.size()) +
                  " bytes: a name is never cut"};
    }
  }
  return {};
}

}  // namespace

bool handle_informational_words(int argc, const char* const* argv) {
  if (argc != 2) return false;
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h") {
    for (const char* line : kUsage) write_line(line);
    return true;
  }
  if (word == "--version") {
    // Worded as kitset words it; the banner of a run stays as it always was.
    write_line("kitprune " KITPRUNE_VERSION);
    return true;
  }
  return false;
}

// Returns without output when the words are usable. It must run after handle_informational_words,
// or a lone "--version" would be refused.
void refuse_unusable_words(int argc, const char* const* argv) {
  if (const Refusal refusal = unusable_words(argc, argv); !refusal.message.empty()) {
    show_message(kTextAlone, refusal.message);
    report_reason(refusal.reason);
    stop_with_text("1");
  }
}

}  // namespace kitprune
