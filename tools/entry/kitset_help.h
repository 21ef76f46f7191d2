// The verbs of kitset as its command line names them, and the help it shows of them: the
// usage and help of each verb, and kitset --help, which shows every verb.
#ifndef KITPRUNE_TOOLS_ENTRY_KITSET_HELP_H_
#define KITPRUNE_TOOLS_ENTRY_KITSET_HELP_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace kitprune::kitset {

struct Verb {
  std::string_view name;
  std::string_view usage;
  std::span<const std::string_view> help;
  std::size_t words;  // the verb included
  bool more_words;    // `words` at least, not exactly
  bool json;          // takes --json
};

// The verb of that name, or null.
const Verb* find_verb(std::string_view name);
// The verb's usage, then its help.
void show_help(const Verb& verb);
// kitset --help: the overview of every verb, the help of each, and the rules of them all.
void show_every_help();

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_ENTRY_KITSET_HELP_H_
