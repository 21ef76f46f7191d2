// The command line on the demo set, seen from outside: words that a run could only misread
// are refused before anything is shown or touched; several application names are removed
// in turn and the set is written once, as a prompted run with the same answers writes it;
// notes on standard error change neither standard output nor the status.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

using Files = std::map<std::string, std::string>;

std::string demo_description() {
  std::ifstream in(DEMO_DESCRIPTION, std::ios::binary);
  std::ostringstream description;
  description << in.rdbuf();
  return description.str();
}

std::string announcement(const std::string& principal, const std::string& output) {
  return "# kitprune V.1.0 #\r\nPrincipal binary files " + principal +
         ".b0#\r\nOutput binary files " + output + ".b0#\r\nWorking ...\r\n";
}

std::string removing(const std::vector<std::string>& names) {
  std::string lines;
  for (const std::string& name : names) lines += "Removing application " + name + "\r\n";
  return lines;
}

std::string refused(const std::string& line) { return line + "\r\n1\r\n"; }

std::string option(int word, const std::string& shown) {
  return refused("Command-line word " + std::to_string(word) +
                 " is an option, not a name: " + shown + " (see kitprune --help)");
}

// The reason on standard error beside the refusal of an option.
std::string option_reason(int word, const std::string& shown) {
  return "kitprune: command-line word " + std::to_string(word) + ": " + shown +
         ": an option where a name belongs (--help, -h and --version come alone)\n";
}

// The demo set's report after EDITOR alone is removed, and after EDITOR and MAILER.
const std::string kReportWithoutEditor =
    "Ambiguous expressions:\r\n"
    "MAIL            (comando)\r\n"
    "MAILSEND        (comando)\r\n"
    "PRINT           (comando)\r\n"
    "PRINTING        (menu)\r\n";
const std::string kReportPrintOnly =
    "Ambiguous expressions:\r\n"
    "PRINT           (comando)\r\n"
    "PRINTING        (menu)\r\n";
// After MAILER alone: the command EDIT stays beside the menu EDIT.
const std::string kReportWithoutMailer =
    "Ambiguous expressions:\r\n"
    "EDIT            (comando)\r\n"
    "EDIT            (menu)\r\n"
    "EDIT            (menu)\r\n"
    "EDITLINE        (comando)\r\n"
    "PRINT           (comando)\r\n"
    "PRINTING        (menu)\r\n";

std::string not_found(const std::string& name) {
  return "kitprune: " + name + ": no application of that name\n";
}

std::string dropped(const std::string& word, const std::string& part, const std::string& set) {
  return "kitprune: " + word + ": \"" + part + "\" is dropped; the set is " + set + "\n";
}

struct WordCase {
  const char* name;
  std::vector<std::string> words;
  std::string output;  // standard output, exactly
  std::string errors;  // standard error, exactly
  int status;
  // The answers with which a prompted run on the same two base names writes the same files:
  // the names the command line removes, in order. Empty: the run writes nothing at all.
  std::vector<std::string> answers;
};

void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

// The demo set as qv3, and once more as -qv3, whose name looks like an option.
Invocation on_demo_sets(const std::vector<std::string>& words, const std::string& input) {
  Invocation invocation;
  invocation.words = words;
  invocation.input = input;
  invocation.sets = {{"qv3", demo_description()}, {"-qv3", demo_description()}};
  for (const std::string channel : {"40", "41", "50", "51"}) {
    invocation.environment[channel] = std::nullopt;
  }
  return invocation;
}

Files placed_files() {
  Files files = set_files("qv3", demo_description());
  for (const auto& [name, bytes] : set_files("-qv3", demo_description())) files[name] = bytes;
  return files;
}

class WordTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordTest, OutputErrorsStatusAndFiles) {
  const WordCase& c = GetParam();
  const Outcome outcome = run_in_fresh_directory(on_demo_sets(c.words, ""));
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, c.output);
  EXPECT_EQ(outcome.errors, c.errors);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_TRUE(outcome.other_entries.empty());
  if (c.answers.empty()) {
    EXPECT_EQ(outcome.files, placed_files());
    return;
  }
  // The same removals answered at the prompt give the same files, byte for byte.
  std::string input;
  for (const std::string& answer : c.answers) input += answer + "\n";
  const Outcome prompted =
      run_in_fresh_directory(on_demo_sets({c.words[0], c.words[1]}, input + "\n"));
  ASSERT_EQ(prompted.failure, "");
  ASSERT_EQ(prompted.status, 0) << prompted.output;
  EXPECT_EQ(outcome.files, prompted.files);
  EXPECT_NE(outcome.files, placed_files());
}

const std::vector<std::string> kSevenNames = {"EDITOR",  "MAILER",   "PRINTER",    "CALENDAR",
                                              "SPOOLER", "TERMINAL", "SPREADSHEET"};

std::vector<std::string> words_with(std::vector<std::string> words,
                                    const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

INSTANTIATE_TEST_SUITE_P(
    Refused, WordTest,
    ::testing::Values(
        WordCase{"OptionAfterTheName",
                 {"qv3", "qv3", "EDITOR", "--dry-run"},
                 option(4, "--dry-run"),
                 option_reason(4, "--dry-run"),
                 255,
                 {}},
        WordCase{"OptionForTheOutputSet",
                 {"qv3", "--dry-run", "EDITOR"},
                 option(2, "--dry-run"),
                 option_reason(2, "--dry-run"),
                 255,
                 {}},
        WordCase{"ShortOptionAlone", {"-v"}, option(1, "-v"), option_reason(1, "-v"), 255, {}},
        WordCase{"MisspeltOptionAlone",
                 {"--verison"},
                 option(1, "--verison"),
                 option_reason(1, "--verison"),
                 255,
                 {}},
        WordCase{
            "HelpNotAlone", {"qv3", "out", "-h"}, option(3, "-h"), option_reason(3, "-h"), 255, {}},
        WordCase{"DashAlone", {"-"}, option(1, "-"), option_reason(1, "-"), 255, {}},
        // A set named so is there, and reached as ./-qv3 only.
        WordCase{"SetWhoseNameBeginsWithADash",
                 {"-qv3", "out", "EDITOR"},
                 option(1, "-qv3"),
                 option_reason(1, "-qv3"),
                 255,
                 {}},
        // Shown without its control characters, which could steer the terminal.
        WordCase{"ControlCharactersShownAsQuestionMarks",
                 {"qv3", "out", "-\x1b[2J\r"},
                 option(3, "-?[2J?"),
                 option_reason(3, "-?[2J?"),
                 255,
                 {}},
        WordCase{"LongOptionShownCut",
                 {"qv3", "--" + std::string(60, 'x')},
                 option(2, "--" + std::string(38, 'x') + "..."),
                 option_reason(2, "--" + std::string(38, 'x') + "..."),
                 255,
                 {}},
        WordCase{"TenWords",
                 words_with({"qv3", "out"}, words_with(kSevenNames, {"DATABASE"})),
                 refused("Too many command-line words: 10 given, at most 9 (see kitprune --help)"),
                 "kitprune: 10 command-line words: the words after the 9th would not be seen\n",
                 255,
                 {}},
        // The count is looked at before the words.
        WordCase{"TwelveWordsWithAnOption",
                 words_with({"-v", "qv3", "out"}, words_with(kSevenNames, {"A", "B"})),
                 refused("Too many command-line words: 12 given, at most 9 (see kitprune --help)"),
                 "kitprune: 12 command-line words: the words after the 9th would not be seen\n",
                 255,
                 {}},
        // Words in their order: the first that cannot be used is named.
        WordCase{"LongWordBeforeAnOption",
                 {std::string(80, 'a'), "-v"},
                 refused("Command-line word 1 is too long: names are at most 79 bytes"),
                 "kitprune: command-line word 1: 80 bytes: a name is never cut\n",
                 255,
                 {}},
        WordCase{"LongApplicationNameAfterOthers",
                 {"qv3", "out", "EDITOR", std::string(80, 'X')},
                 refused("Command-line word 4 is too long: names are at most 79 bytes"),
                 "kitprune: command-line word 4: 80 bytes: a name is never cut\n",
                 255,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SeveralNames, WordTest,
    ::testing::Values(
        WordCase{"TwoNamesIntoANewSet",
                 {"qv3", "out", "EDITOR", "MAILER"},
                 announcement("qv3", "out") + removing({"EDITOR", "MAILER"}) + kReportPrintOnly,
                 "",
                 0,
                 {"EDITOR", "MAILER"}},
        WordCase{"TwoNamesInPlace",
                 {"qv3", "qv3", "EDITOR", "MAILER"},
                 announcement("qv3", "qv3") + removing({"EDITOR", "MAILER"}) + kReportPrintOnly,
                 "",
                 0,
                 {"EDITOR", "MAILER"}},
        WordCase{"SevenNamesTheMost", words_with({"qv3", "out"}, kSevenNames),
                 announcement("qv3", "out") + removing(kSevenNames), "", 0, kSevenNames},
        // An empty word names nothing; the names after it still count.
        WordCase{"EmptyWordThenAName",
                 {"qv3", "out", "", "EDITOR"},
                 announcement("qv3", "out") + "Removing application\r\n" + removing({"EDITOR"}) +
                     kReportWithoutEditor,
                 "",
                 0,
                 {"EDITOR"}},
        WordCase{"SetWhoseNameBeginsWithADashAsDotSlash",
                 {"./-qv3", "out", "EDITOR"},
                 announcement("./-qv3", "out") + removing({"EDITOR"}) + kReportWithoutEditor,
                 "",
                 0,
                 {"EDITOR"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Notes, WordTest,
    ::testing::Values(
        WordCase{"NameNotFound",
                 {"qv3", "out", "EDITR"},
                 announcement("qv3", "out") + removing({"EDITR"}),
                 not_found("EDITR"),
                 0,
                 {}},
        WordCase{"NoNameFound",
                 {"qv3", "out", "EDITR", "  MAILR"},
                 announcement("qv3", "out") + removing({"EDITR", "  MAILR"}),
                 not_found("EDITR") + not_found("  MAILR"),
                 0,
                 {}},
        // A name not found stops nothing: the next is removed, and the set written.
        WordCase{"NotFoundThenFound",
                 {"qv3", "out", "EDITR", "MAILER"},
                 announcement("qv3", "out") + removing({"EDITR", "MAILER"}) + kReportWithoutMailer,
                 not_found("EDITR"),
                 0,
                 {"EDITR", "MAILER"}},
        WordCase{"SameNameTwice",
                 {"qv3", "out", "EDITOR", "EDITOR"},
                 announcement("qv3", "out") + removing({"EDITOR", "EDITOR"}) + kReportWithoutEditor,
                 not_found("EDITOR"),
                 0,
                 {"EDITOR", "EDITOR"}},
        WordCase{"DroppedPartIsNoExtension",
                 {"qv3", "res.new", "EDITOR"},
                 announcement("qv3", "res") + removing({"EDITOR"}) + kReportWithoutEditor,
                 dropped("res.new", ".new", "res"),
                 0,
                 {"EDITOR"}},
        WordCase{"DroppedPartInCapitals",
                 {"qv3.B01", "out", "EDITOR"},
                 announcement("qv3", "out") + removing({"EDITOR"}) + kReportWithoutEditor,
                 dropped("qv3.B01", ".B01", "qv3"),
                 0,
                 {"EDITOR"}},
        WordCase{"DroppedPartAloneKeepsTheDefault",
                 {".new", "out", "EDITOR"},
                 announcement("qv3", "out") + removing({"EDITOR"}) + kReportWithoutEditor,
                 dropped(".new", ".new", "qv3"),
                 0,
                 {"EDITOR"}},
        WordCase{"ExtensionsOfTheSetAreDroppedSilently",
                 {"qv3.b01", "out.b06", "EDITOR"},
                 announcement("qv3", "out") + removing({"EDITOR"}) + kReportWithoutEditor,
                 "",
                 0,
                 {"EDITOR"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kitprune::testing
