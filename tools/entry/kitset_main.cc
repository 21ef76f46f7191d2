// kitset: makes and examines file sets for trying kitprune out. build writes the six files
// that a description gives, dump shows a set in readable form, check tells what in a set
// kitprune would trip over, plan shows what a run would remove, diff compares two sets item
// by item, recover and undo put a set right. The entry reads the command line, refuses what
// no verb takes and runs the verb (verbs/kitset_verbs.h).
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "entry/kitset_help.h"
#include "output/kitset_output.h"
#include "records/record_file.h"
#include "run/end_of_work.h"
#include "verbs/kitset_verbs.h"

#ifndef KITSET_VERSION
#define KITSET_VERSION "unknown"
#endif

namespace kitprune::kitset {
namespace {
// The words of kitset's command line: the verb and its words, and the options.
struct CommandLine {
  std::vector<std::string> words;
  bool force = false;
  bool trust_owner = false;
  bool help = false;
  bool json = false;
  bool version = false;
  bool show = false;
  bool forget = false;
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (options_end || word == "-" || word.size() < 2 || word[0] != '-') {
      line.words.push_back(word);
    } else if (word == "--") {
      options_end = true;
    } else if (word == "--force") {
      line.force = true;
    } else if (word == "--trust-owner") {
      line.trust_owner = true;
    } else if (word == "--json") {
      line.json = true;
    } else if (word == "--show") {
      line.show = true;
    } else if (word == "--forget") {
      line.forget = true;
    } else if (word == "--help" || word == "-h") {
      line.help = true;
    } else if (word == "--version") {
      line.version = true;
    } else {
      fail("unknown option " + word + "; kitset --help shows the verbs and their options");
    }
  }
  return line;
}

// A command line without a verb: the version, the help of every verb, or a refusal.
[[noreturn]] void without_verb(const CommandLine& line) {
  if (line.version) {
    out_line("kitset " KITSET_VERSION);
    finish(0);
  }
  if (line.help) {
    show_every_help();
    finish(0);
  }
  fail(
      "no verb; the verbs are build, dump, check, plan, diff, recover, undo (kitset --help shows "
      "them)");
}

// The verb named first, with the options and the number of words it takes.
const Verb& checked_verb(const CommandLine& line) {
  const std::vector<std::string>& words = line.words;
  const Verb* verb = find_verb(words[0]);
  if (verb == nullptr) {
    fail("unknown verb " + words[0] +
         "; the verbs are build, dump, check, plan, diff, recover, undo");
  }
  if (line.help) {
    show_help(*verb);
    finish(0);
  }
  if (line.version) fail("--version stands alone");
  if (line.force && verb->name != "build") fail("--force belongs to build only");
  if (line.trust_owner && verb->name != "recover") fail("--trust-owner belongs to recover only");
  if (line.json && !verb->json) fail("--json belongs to dump, check, plan, diff and undo --show");
  if ((line.show || line.forget) && verb->name != "undo") {
    fail(std::string(line.show ? "--show" : "--forget") + " belongs to undo only");
  }
  if (line.show && line.forget) fail("--show and --forget exclude each other");
  if (line.json && verb->name == "undo" && !line.show)
    fail("--json belongs to undo --show only (kitset undo --show --json BASE)");
  if (verb->more_words ? words.size() < verb->words : words.size() != verb->words) {
    fail(verb->usage);
  }
  return *verb;
}

// `locks`: the set locks the verb takes, held to the end of the process.
[[noreturn]] void run_verb(const Verb& verb, const CommandLine& line, SetLocks& locks) {
  const std::vector<std::string>& words = line.words;
  // The verbs that only read leave the current directory as it is: not even a killed run's
  // scratch files go there (recover, build and undo remove them once they have taken the
  // set, as a run does).
  leave_scratch_leftovers();
  if (verb.name == "build") {
    build(words[1], words[2], line.force, locks);
    finish(0);
  }
  if (verb.name == "dump") {
    dump(words[1], line.json);
    finish(0);
  }
  if (verb.name == "plan") {
    finish(plan(words[1], std::vector<std::string>(words.begin() + 2, words.end()), line.json));
  }
  if (verb.name == "diff") finish(diff(words[1], words[2], line.json));
  if (verb.name == "recover") finish(recover(words[1], line.trust_owner, locks));
  if (verb.name == "undo") {
    finish(line.show     ? show_undo(words[1], line.json)
           : line.forget ? forget(words[1], locks)
                         : undo(words[1], locks));
  }
  finish(check(words[1], line.json));
}

}  // namespace
}  // namespace kitprune::kitset

// The test build of kitset with a fault platform in front of the system
// (tests/kitset_fault_runner.cc) enters here under another name.
#ifndef KITSET_ENTRY
#define KITSET_ENTRY main
#endif

int KITSET_ENTRY(int argc, char** argv) {
  using namespace kitprune;
  using namespace kitprune::kitset;
  prepare_process();
  name_the_program("kitset");
  take_over_console();
  const CommandLine line = read_command_line(argc, argv);
  if (line.words.empty()) without_verb(line);
  const Verb& verb = checked_verb(line);
  // From the verb on, every end of the process ends its work in one order, the locks last.
  SetLocks locks;
  const EndOfWork end(locks);
  run_verb(verb, line, locks);
}
