// The bash completion scripts, sourced into bash in a directory with sets in it: the words
// each offers for a few command lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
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

TEST_P(CompletionTest, OffersTheseWords) {
  const CompletionCase& c = GetParam();
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  Invocation invocation;
  invocation.program = "/bin/bash";
  invocation.words = {"-c", kDriver, "bash", COMPLETION_DIRECTORY,
                      c.words[0] == "kitprune" ? "_kitprune" : "_kitset"};
  invocation.words.insert(invocation.words.end(), c.words.begin(), c.words.end());
  const std::string set = "app 7 EDITOR text editor\n";
  invocation.sets = {{"qv3", set}, {"-old", set}, {"my set", set}, {"sub/data", set}};
  invocation.files = {{"notes.txt", "text"}, {"qv3.b01.bak", "copy"}};
  const Outcome outcome = run_in_fresh_directory(invocation);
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
        CompletionCase{"KitpruneApplicationWord", {"kitprune", "qv3", "out", ""}, {}},
        CompletionCase{"KitpruneOptionAlone", {"kitprune", "--v"}, {"--version"}},
        CompletionCase{"KitpruneNoOptionAfterAName", {"kitprune", "qv3", "-"}, {}},
        // kitset: verbs, the options of each verb, and sets where a verb takes one.
        CompletionCase{
            "KitsetVerbs", {"kitset", ""}, {"build", "check", "diff", "dump", "plan", "recover"}},
        CompletionCase{"KitsetVerbPrefix", {"kitset", "d"}, {"diff", "dump"}},
        CompletionCase{"KitsetOptionsWithoutVerb", {"kitset", "-"}, {"--help", "--version", "-h"}},
        CompletionCase{"KitsetDumpOptions", {"kitset", "dump", "-"}, {"--help", "--json"}},
        CompletionCase{"KitsetBuildOptions", {"kitset", "build", "--"}, {"--force", "--help"}},
        CompletionCase{"KitsetCheckOptions", {"kitset", "check", "-"}, {"--help"}},
        CompletionCase{
            "KitsetRecoverOptions", {"kitset", "recover", "-"}, {"--help", "--trust-owner"}},
        CompletionCase{"KitsetCheckSet", {"kitset", "check", "q"}, {"qv3"}},
        CompletionCase{"KitsetBuildDescription", {"kitset", "build", "n"}, {"notes.txt"}},
        CompletionCase{"KitsetBuildTarget", {"kitset", "build", "notes.txt", "q"}, {"qv3"}},
        CompletionCase{"KitsetDiffSecond", {"kitset", "diff", "--json", "qv3", ""}, kAllSets},
        CompletionCase{"KitsetDiffThird", {"kitset", "diff", "qv3", "qv3", ""}, {}},
        CompletionCase{"KitsetPlanNames", {"kitset", "plan", "qv3", ""}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kitprune::testing
