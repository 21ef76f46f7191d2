// The bash completion scripts, sourced into bash in a directory with sets in it: the words
// each offers for a few command lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

// Sources both scripts, completes the words given (the last is the one being typed) with
// the function given, and prints what it offers, sorted, one word a line.
const std::string kDriver = R"(
source "$1/kitprune.bash" && source "$1/kitset.bash" || exit 3
complete -p kitprune kitset >/dev/null || exit 4
function=$2
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" || exit 5
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
)";

struct CompletionCase {
  const char* name;
  std::vector<std::string> words;  // COMP_WORDS, the program's name first
  std::vector<std::string> offered;
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

// The completion of `words` (the program's name first) in a directory with sets in it, as
// bash would run it: with kitset on the PATH, so that kitprune's completion reads the
// applications of a set as `kitset dump` does. The words offered, sorted, one a line.
Outcome complete_in_a_directory_of_sets(const std::vector<std::string>& words) {
  Invocation invocation;
  invocation.program = "/bin/bash";
  invocation.words = {"-c", kDriver, "bash", COMPLETION_DIRECTORY,
                      words[0] == "kitprune" ? "_kitprune" : "_kitset"};
  invocation.words.insert(invocation.words.end(), words.begin(), words.end());
  // Quoting for the shell depends on the locale: a byte above 126 is $'\ooo' in C.
  invocation.environment["LC_ALL"] = "C";
  const char* path = std::getenv("PATH");
  invocation.environment["PATH"] = std::filesystem::path(KITSET_BINARY).parent_path().string() +
                                   ":" + (path != nullptr ? path : "/usr/bin:/bin");
  const std::string set = "app 7 EDITOR text editor\n";
  // Names as dump escapes them: a blank, a quote, a backslash and a byte above 126.
  const std::string principal =
      "app 7 EDITOR text editor\napp 12 MAILER mail\napp 9 \"MY APP\" two words\n"
      "app 21 \"Q\\\"T\\\\\" quote and backslash\napp 22 \"\\xC3\\x89DIT\" accented\n"
      "app 23 -DASH an option to kitprune\napp 7 EDITOR the same name again\n"
      "cmd EDIT 25 7\nmenu MAILBOX\n";
  invocation.sets = {
      {"qv3", principal}, {"-old", "app 3 OLDAPP old\n"}, {"my set", set}, {"sub/data", set}};
  // What a run keeps beside a set, and what it left: hidden, never offered.
  invocation.files = {{"notes.txt", "text"},
                      {"qv3.b01.bak", "copy"},
                      {".hidden.set", "app 1 H\n"},
                      {".qv3.kitprune-prev", "description"},
                      {".qv3.b01.kitprune-prev", "kept"},
                      {".qv3.b02.kitprune-prev", "kept"},
                      {".qv3.kitprune-lock", ""},
                      {".qv3.kitprune-commit", "record"},
                      {".qv3.b05.kitprune-1", "staged"}};
  return run_in_fresh_directory(invocation);
}

TEST_P(CompletionTest, OffersTheseWords) {
  const CompletionCase& c = GetParam();
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  const Outcome outcome = complete_in_a_directory_of_sets(c.words);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  std::string expected;
  for (const std::string& word : c.offered) expected += word + "\n";
  if (c.offered.empty()) expected = "\n";  // printf prints one empty line for no word
  EXPECT_EQ(outcome.output, expected);
}

const std::vector<std::string> kAllSets = {"./-old", "my set", "qv3", "sub"};

INSTANTIATE_TEST_SUITE_P(
    Scripts, CompletionTest,
    ::testing::Values(
        // kitprune: sets for the two base names, a set named "-old" as ./-old.
        CompletionCase{"KitprunePrincipal", {"kitprune", ""}, kAllSets},
        CompletionCase{"KitprunePrincipalPrefix", {"kitprune", "q"}, {"qv3"}},
        CompletionCase{"KitpruneOutput", {"kitprune", "qv3", "m"}, {"my set"}},
        CompletionCase{"KitpruneDashSet", {"kitprune", "./-"}, {"./-old"}},
        CompletionCase{"KitpruneSetInADirectory", {"kitprune", "sub/"}, {"sub/data"}},
        // The applications of the principal set, each once, quoted for the shell; none that
        // the command line cannot carry (-DASH would be an option).
        CompletionCase{"KitpruneApplicationWord",
                       {"kitprune", "qv3", "out", ""},
                       {"$'\\303\\211DIT'", "EDITOR", "MAILER", "MY\\ APP", "Q\\\"T\\\\"}},
        CompletionCase{
            "KitpruneApplicationPrefix", {"kitprune", "qv3", "qv3", "M"}, {"MAILER", "MY\\ APP"}},
        CompletionCase{
            "KitpruneApplicationQuotedPrefix", {"kitprune", "qv3", "out", "MY\\ "}, {"MY\\ APP"}},
        CompletionCase{"KitpruneLaterApplication",
                       {"kitprune", "qv3", "out", "EDITOR", "MAILER", "E"},
                       {"EDITOR"}},
        CompletionCase{
            "KitpruneApplicationsOfTheNamedSet", {"kitprune", "./-old", "out", ""}, {"OLDAPP"}},
        CompletionCase{
            "KitpruneApplicationsOfAQuotedSet", {"kitprune", "my\\ set", "out", "E"}, {"EDITOR"}},
        CompletionCase{"KitpruneNoSuchSet", {"kitprune", "nosuch", "out", ""}, {}},
        // At most 7 applications: word 10 is none.
        CompletionCase{"KitpruneTenthWord",
                       {"kitprune", "qv3", "out", "A", "B", "C", "D", "E", "F", "G", "E"},
                       {}},
        CompletionCase{"KitpruneNinthWord",
                       {"kitprune", "qv3", "out", "A", "B", "C", "D", "E", "E"},
                       {"EDITOR"}},
        CompletionCase{"KitpruneOptionAlone", {"kitprune", "--v"}, {"--version"}},
        CompletionCase{"KitpruneNoOptionAfterAName", {"kitprune", "qv3", "-"}, {}},
        // kitset: verbs, the options of each verb, and sets where a verb takes one.
        CompletionCase{"KitsetVerbs",
                       {"kitset", ""},
                       {"build", "check", "diff", "dump", "plan", "recover", "undo"}},
        CompletionCase{"KitsetVerbPrefix", {"kitset", "d"}, {"diff", "dump"}},
        CompletionCase{"KitsetOptionsWithoutVerb", {"kitset", "-"}, {"--help", "--version", "-h"}},
        CompletionCase{"KitsetDumpOptions", {"kitset", "dump", "-"}, {"--help", "--json", "-h"}},
        CompletionCase{"KitsetBuildOptions", {"kitset", "build", "--"}, {"--force", "--help"}},
        // Standard input stands beside the options where the description is asked for.
        CompletionCase{
            "KitsetBuildDash", {"kitset", "build", "-"}, {"-", "--force", "--help", "-h"}},
        CompletionCase{
            "KitsetBuildTargetNoDash", {"kitset", "build", "-", "-"}, {"--force", "--help", "-h"}},
        CompletionCase{"KitsetCheckOptions", {"kitset", "check", "-"}, {"--help", "--json", "-h"}},
        CompletionCase{
            "KitsetRecoverOptions", {"kitset", "recover", "-"}, {"--help", "--trust-owner", "-h"}},
        CompletionCase{"KitsetCheckSet", {"kitset", "check", "q"}, {"qv3"}},
        CompletionCase{"KitsetBuildDescription", {"kitset", "build", "n"}, {"notes.txt"}},
        // A hidden description is offered where asked for; a set's hidden files never are.
        CompletionCase{"KitsetBuildHiddenDescription", {"kitset", "build", ".h"}, {".hidden.set"}},
        CompletionCase{"KitsetBuildNoKeptFile", {"kitset", "build", ".q"}, {}},
        CompletionCase{"KitsetBuildTarget", {"kitset", "build", "notes.txt", "q"}, {"qv3"}},
        CompletionCase{"KitsetDiffSecond", {"kitset", "diff", "--json", "qv3", ""}, kAllSets},
        CompletionCase{"KitsetDiffThird", {"kitset", "diff", "qv3", "qv3", ""}, {}},
        CompletionCase{"KitsetPlanNames", {"kitset", "plan", "qv3", ""}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// No command line is offered a hidden file that a run keeps or leaves beside a set.
TEST(CompletionHiddenTest, NeverOffersTheFilesKeptBesideASet) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  const std::vector<std::vector<std::string>> lines = {{"kitprune", ""},
                                                       {"kitprune", "."},
                                                       {"kitprune", "qv3", "."},
                                                       {"kitprune", ".q"},
                                                       {"kitset", "build", ""},
                                                       {"kitset", "build", "."},
                                                       {"kitset", "build", "-", ""},
                                                       {"kitset", "dump", ""},
                                                       {"kitset", "dump", "."},
                                                       {"kitset", "undo", "."},
                                                       {"kitset", "diff", "qv3", "."},
                                                       {"kitset", "check", ".q"}};
  for (const std::vector<std::string>& words : lines) {
    std::string shown;
    for (const std::string& word : words) shown += " [" + word + "]";
    SCOPED_TRACE(shown);
    const Outcome outcome = complete_in_a_directory_of_sets(words);
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.output.find("kitprune"), std::string::npos) << outcome.output;
  }
  // The description of build is any file, a hidden one too: what is left out is the set's.
  EXPECT_NE(complete_in_a_directory_of_sets({"kitset", "build", ""}).output.find(".hidden.set"),
            std::string::npos);
}

// The options in a help text: words that begin with "-" or "--" and a letter, after a blank,
// "[" or "(" (so that "upper-case" or "0-31" is none).
std::set<std::string> options_in(const std::string& text) {
  std::set<std::string> options;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' ||
        (i > 0 && std::string_view(" \n[(").find(text[i - 1]) == std::string_view::npos)) {
      continue;
    }
    std::size_t end = i + 1;
    if (end < text.size() && text[end] == '-') ++end;
    if (end >= text.size() || !lower(text[end])) continue;
    while (end < text.size() && (lower(text[end]) || text[end] == '-')) ++end;
    options.insert(text.substr(i, end - i));
    i = end;
  }
  return options;
}

std::string help_of(const std::vector<std::string>& words) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = words;
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  return outcome.output;
}

// What the completion offers for `kitset WORDS... -`, less "-" itself (a file).
std::set<std::string> offered_options(std::vector<std::string> words) {
  Invocation invocation;
  invocation.program = "/bin/bash";
  invocation.words = {"-c", kDriver, "bash", COMPLETION_DIRECTORY, "_kitset", "kitset"};
  words.push_back("-");
  invocation.words.insert(invocation.words.end(), words.begin(), words.end());
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  std::set<std::string> offered;
  std::istringstream lines(outcome.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line != "-") offered.insert(line);
  }
  return offered;
}

// The completion offers every option that kitset's help lists, verb by verb, and no other:
// each verb's own (its --help) and those of every verb (kitset --help); without a verb,
// those that kitset --help names for no verb of its own.
TEST(CompletionHelpTest, OffersWhatTheHelpLists) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  const std::vector<std::string> verbs = {"build", "dump",    "check", "plan",
                                          "diff",  "recover", "undo"};
  std::set<std::string> general = options_in(help_of({"--help"}));
  for (const std::string& verb : verbs) {
    for (const std::string& option : options_in(help_of({verb, "--help"}))) {
      general.erase(option);
    }
  }
  // The options of every verb, as the general part of kitset --help names them.
  ASSERT_EQ(general, (std::set<std::string>{"--help", "--version", "-h"}));
  EXPECT_EQ(offered_options({}), general);
  for (const std::string& verb : verbs) {
    SCOPED_TRACE(verb);
    std::set<std::string> expected = options_in(help_of({verb, "--help"}));
    expected.insert({"--help", "-h"});  // --version stands alone, with no verb
    EXPECT_EQ(offered_options({verb}), expected);
  }
}

}  // namespace
}  // namespace kitprune::testing
