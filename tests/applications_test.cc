// Removing applications, seen from outside: the listing and the prompts of the application
// loop, which records a name finds, what the output binary files hold afterwards, and how
// failures on the way end the run. Every run is checked for scratch and staging files left
// in its directory and for principal files that it changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// The text has no line break behind it, so whatever the program writes next follows on the same
// line: a scratch failure during a removal shows as this prompt with "Cannot open scratch file"
// directly behind the colon. The typed answer is no part of the expected output.
const std::string kApplicationPrompt = " Name of application you want remove (case sensitive):";
// Closes the output of runs that fail before the first list or removal message. A failure inside a
// removal ends with the line "1" alone or with an error line instead, so the two endings tell
// which stage a run had reached.
const std::string kAbort = "\a\r\nProgram aborted.\r\n1\r\n";
// The names that scratch files take from channels 40, 41, 50 and 51 when the environment gives no
// other. A test that sets its own names has to hand them to expect_no_leftovers() as well, because
// this list doesn't cover them.
const std::string kScratchNames[] = {"FOR040", "FOR041", "FOR050", "FOR051"};

// Menus and the files that a removal never reads; the principal ".b05" holds an entry of
// its own, so that an output ".b05" that was copied instead of rebuilt shows.
const std::string kUnreadFiles =
    "menu MAIN Main menu\n"
    "menu TOOLS Tools\n"
    "b04 LOGIC UNITS\n"
    "b06 TABLE\n";
// Kept apart from kUnreadFiles because only principal() adds it. expected_output() builds its set
// without it, so an output index that still holds STALE differs from the expected bytes.
const std::string kStaleIndex = "entry STALE 1 2\n";

// The pieces are joined with nothing between them, so each has to be empty or end in a newline.
// The result ends in one too, which lets the failure cases append further lines such as "missing
// b01" or "cut b01 10".
std::string principal(const std::string& b01, const std::string& b02) {
  return b01 + b02 + kUnreadFiles + kStaleIndex;
}

// Every expected output in these tests starts with this text. The base names appear exactly as the
// words gave them, directory included, and the "#" behind ".b0" is a literal character, not a
// place for a digit.
std::string announcement(const std::string& principal_base, const std::string& output_base) {
  return "# kitprune V.1.0 #\r\nPrincipal binary files " + principal_base +
         ".b0#\r\nOutput binary files " + output_base + ".b0#\r\nWorking ...\r\n";
}

// An empty string in the list still gives a bare line end, which is how a record with blank
// columns is expected to show; an empty list gives no text at all.
std::string as_lines(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// A text as a console line shows it: cut after its last character of code 33 to 126.
std::string significant(std::string text) {
  // The cast gives a character such as 0xE9 the value 233 whether or not plain char is signed, so
  // the upper test is the one that catches it: "Caf\xE9" becomes "Caf". The loop stops at the
  // first character from the end that is in range, so blanks and tabs further inside stay.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 ||
                           static_cast<unsigned char>(text.back()) >= 127)) {
    // Text with nothing in the range 33 to 126 shrinks to the empty string; the loop's empty()
    // test then ends it before back() would be called on an empty string.
    text.pop_back();
  }
  return text;
}

// The listing line of an application record: its columns 3-82 as stored (number field,
// 20-character name, further text), cut to their significant length.
std::string listed(const std::string& number_field, std::string name, const std::string& text) {
  // Both pads and cuts: "EDITOR" gets 14 blanks behind it, and a name longer than 20 characters
  // would lose its tail. The number field isn't padded here, so callers pass all four characters,
  // as in "   7" or "  12".
  name.resize(20, ' ');
  // The cut is made on the joined line, not on each column. With no further text, listed("  12",
  // "MAILER", "") is therefore "  12MAILER", as the name's padding goes too, while with text
  // behind it the padding stays.
  return significant(number_field + name + text);
}

// The lines of one application list followed by the prompt; no prompt when the list is
// empty, for then no application is left to ask for.
std::string listing_and_prompt(const Lines& listing) {
  // A session's closing {} in `listings` adds nothing to the expected output and so states that
  // the program ended without another prompt. A listing that holds one empty string is not empty
  // and does bring a prompt.
  return listing.empty() ? std::string() : as_lines(listing) + kApplicationPrompt;
}

// Describes a run on the principal set qv3 alone. A test that needs an output set beforehand adds
// it to `sets` itself, and one that wants other scratch names assigns them in `environment`
// afterwards, over the entries made here.
Invocation invocation_for(const std::vector<std::string>& words, const std::string& input,
                          const std::string& description) {
  Invocation invocation;
  invocation.words = words;
  invocation.input = input;
  invocation.sets = {{"qv3", description}};
  // Scratch names come from the channels unless a test names them itself.
  for (const std::string channel : {"40", "41", "50", "51"}) {
    // No value is not the same as an empty value: the case EmptyScratchName puts "" here and
    // expects the run to be refused because the name is empty.
    invocation.environment[channel] = std::nullopt;
  }
  return invocation;
}

// No scratch file, no staging file and nothing but regular files left in the directory;
// on standard error only the reason of a failure, if any (a sanitizer's report shows here).
void expect_no_leftovers(const Outcome& outcome, const std::vector<std::string>& also = {},
                         const std::string& reason = "") {
  // The whole of standard error is compared, so a caller that expects a failure passes the
  // complete text, with the "kitprune: " in front and the newline at the end. With the default, a
  // single stray byte fails the test.
  EXPECT_EQ(outcome.errors, reason);
  for (const auto& [name, bytes] : outcome.files) {
    const std::string last = std::filesystem::path(name).filename().string();
    // With a start position of 0, rfind can match only at the beginning of the name, so the result
    // is 0 exactly when the name starts with a dot. Staging names do, for example
    // ".out.b01.kitprune-1".
    EXPECT_NE(last.rfind('.', 0), 0u) << "staging file left: " << name;
    // The default names are compared with the last path component, so a scratch file left in a
    // subdirectory would be found as well.
    for (const std::string& scratch : kScratchNames) {
      EXPECT_NE(last, scratch) << "scratch file left: " << name;
    }
    // Names chosen by a test are compared with the whole recorded name instead, so they have to be
    // spelled as the outcome lists them, relative to the directory of the run.
    for (const std::string& scratch : also) {
      EXPECT_NE(name, scratch) << "scratch file left: " << name;
    }
  }
  EXPECT_TRUE(outcome.other_entries.empty())
      << "unexpected entry: " << (outcome.other_entries.empty() ? "" : outcome.other_entries[0]);
}

// Every principal file is still there, byte for byte.
void expect_principal_unchanged(const Outcome& outcome, const std::string& description) {
  // The expected bytes are built again from the description rather than read before the run. That
  // works only where the output set has another base name, so the test that uses qv3 for both sets
  // leaves this check out.
  for (const auto& [name, bytes] : set_files("qv3", description)) {
    const auto found = outcome.files.find(name);
    // A missing file would make the next line dereference the end iterator, hence the ASSERT. It
    // leaves this helper only; the calling test goes on with its remaining checks.
    ASSERT_NE(found, outcome.files.end()) << name << " is gone";
    EXPECT_EQ(found->second, bytes) << name << " was changed";
  }
}

// The output set that a run should write: its ".b01" and ".b02" records as described,
// ".b03", ".b04" and ".b06" as in the principal set, and ".b05" rebuilt from the output
// commands and menus (from `index_from` when the output ".b02" holds records behind its
// count, which the rebuild never reads).
Files expected_output(const std::string& written, const std::string& index_from = "") {
  // The index of this set follows from the commands and menus in the description, and no STALE
  // entry is among them. `written` therefore has to list the output's commands in their final
  // order, for the files are compared byte for byte.
  Files files = set_files("out", written + kUnreadFiles);
  // An empty `index_from` means that the index follows from `written`. A case whose index holds no
  // command, although its ".b02" keeps some records, therefore passes the line "# no commands"
  // instead of an empty text. Only ".b05" is taken from the second set; the other files stay as
  // built above.
  if (!index_from.empty())
    files["out.b05"] = set_files("out", index_from + kUnreadFiles)["out.b05"];
  return files;
}

// Where both maps hold a name, insert() keeps the entry of `a`. The callers join sets with the
// different base names qv3 and out, so no entry is lost that way.
Files merged(Files a, const Files& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------------------
// The listing: one line per record of the application run, as stored.

struct ListingCase {
  // The suite's generator turns this into the last part of the test's name, so it has to be unique
  // within the suite and made of characters that gtest accepts there, letters and digits, without
  // blanks.
  const char* name;
  std::string b01;
  Lines listing;  // empty: no application record, so no prompt either
};

// gtest finds this function by the type of its argument and uses it for the parameter in its
// messages; without it a failing case would be shown as the raw bytes of the struct. It has to
// stay in the namespace of the type.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds nothing: each case runs the program in a fresh directory, so the cases share
// no state and can run in any order or alone.
class ListingTest : public ::testing::TestWithParam<ListingCase> {};

// The one line of input is blank, which ends the loop at the first prompt without a removal.
// Because nothing is removed, not even the index is rebuilt, and no output file may appear. Where
// the listing is empty the program ends without asking for the line.
TEST_P(ListingTest, ShowsTheApplicationRunAsStoredAndWritesNothing) {
  const ListingCase& c = GetParam();
  const std::string description = principal(c.b01, "cmd HELP 3\n");
  const Outcome outcome = run_in_fresh_directory(invocation_for({"qv3", "out"}, "\n", description));
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, announcement("qv3", "out") + listing_and_prompt(c.listing));
  EXPECT_EQ(outcome.status, 0);
  // Comparing the complete maps covers both directions: a changed or missing principal file fails,
  // and so does any additional file, such as an output file made too early.
  EXPECT_EQ(outcome.files, set_files("qv3", description)) << "a file was written or changed";
  expect_no_leftovers(outcome);
  expect_principal_unchanged(outcome, description);
}

// Fills a listing line to its full width: 4 columns of number, 20 of name and 56 of text make the
// 80 columns from 3 to 82.
const std::string k56(56, 'x');

// Listed is the unbroken run that starts at the first application record and ends at the next
// record of another sort. With EDITOR, MAILER, "END OF LIST" and HIDDEN in that order, HIDDEN is
// never shown. Number fields are not converted for the list, so "12a " and blanks appear as
// stored. A record "b01 #1" counts as an application and shows as an empty line, while "b01 #2"
// does not count.
INSTANTIATE_TEST_SUITE_P(
    Applications, ListingTest,
    ::testing::Values(
        ListingCase{
            "ColumnsThreeToEightyTwoInRecordOrder",
            "b01 CATALOGUE OF APPLICATIONS\n"
            "app 7 EDITOR Text editor\n"
            "app 12 MAILER Mail in and out\n"
            "app 1234 PRINTER Print files\n",
            {"   7EDITOR              Text editor", listed("  12", "MAILER", "Mail in and out"),
             listed("1234", "PRINTER", "Print files")}},
        ListingCase{"RecordsBeforeAndBehindTheRunAreNotListed",
                    "b01 TITLE\n"
                    "app 7 EDITOR Text editor\n"
                    "app 12 MAILER\n"
                    "b01 END OF LIST\n"
                    "app 5 HIDDEN Behind the run\n",
                    {listed("   7", "EDITOR", "Text editor"), listed("  12", "MAILER", "")}},
        ListingCase{"NumberFieldsThatAreNoNumbersAreListedAsStored",
                    "app \"    \" BLANKNUMBER Blank number\n"
                    "app \"12a \" LETTERS Letters in the number\n"
                    "app \" -3 \" NEGATIVE\n",
                    {listed("    ", "BLANKNUMBER", "Blank number"),
                     listed("12a ", "LETTERS", "Letters in the number"), " -3 NEGATIVE"}},
        ListingCase{"TrailingCharactersAboveCode126AreCut",
                    "app 7 EDITOR \"Caf\\xE9\"\n",
                    {listed("   7", "EDITOR", "Caf")}},
        ListingCase{"InnerControlCharactersAreShownUnchanged",
                    "app 7 EDITOR \"Tab\\x09here\"\n",
                    {listed("   7", "EDITOR", "Tab\there")}},
        ListingCase{"AllBlankColumnsShowAnEmptyLine", "b01 #1\napp 7 EDITOR\n", {"", "   7EDITOR"}},
        ListingCase{"EightyColumnsAreShownWhole",
                    "app 1234 ABCDEFGHIJKLMNOPQRST " + k56 + "\n",
                    {"1234ABCDEFGHIJKLMNOPQRST" + k56}},
        ListingCase{
            "NoApplicationRecordMeansNoPrompt", "b01 TITLE\nb01 #2 NOT AN APPLICATION\n", {}},
        ListingCase{"EmptyFileMeansNoPrompt", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Prompting runs: a list and a prompt before every answer, the removals accumulating.

// Three applications with commands of kinds 25 and 26, and commands of other kinds that
// carry application numbers without belonging to an application.
const std::string kThreeApplications =
    "b01 CATALOGUE\n"
    "app 7 EDITOR Text editor\n"
    "app 12 MAILER Mail in and out\n"
    "app 9 PRINTER Print files\n";
// Numbers and kinds cross on purpose. Removing MAILER (12) takes MAILBOX but leaves MAILHINT,
// which carries 12 with kind 4; removing PRINTER (9) takes PRINT of kind 25 and SPOOLQ of kind 26;
// removing EDITOR (7) takes EDIT and leaves HELP of kind 3.
const std::string kThreeApplicationsCommands =
    "cmd EDIT 25 7\n"
    "cmd MAILBOX 25 12\n"
    "cmd HELP 3 7\n"
    "cmd PRINT 25 9\n"
    "cmd SPOOLQ 26 9\n"
    "cmd MAILHINT 4 12\n";
// What the three applications' principal files hold after a run that kept the applications
// named in `kept`: those applications with their commands of kinds 25 and 26, and the
// commands of other kinds, which no removal touches, all in the order of the set.
std::string three_left(std::initializer_list<std::string_view> kept) {
  // Names are compared exactly, so a name misspelled in `kept` counts as removed and shows up only
  // as a difference between the files.
  const auto keeps = [&](std::string_view name) {
    return std::find(kept.begin(), kept.end(), name) != kept.end();
  };
  // The lines repeat the two descriptions above and have to change along with them. With nothing
  // kept, the result is still the title record and the commands HELP and MAILHINT, since neither
  // belongs to a removable application.
  std::string left = "b01 CATALOGUE\n";
  if (keeps("EDITOR")) left += "app 7 EDITOR Text editor\n";
  if (keeps("MAILER")) left += "app 12 MAILER Mail in and out\n";
  if (keeps("PRINTER")) left += "app 9 PRINTER Print files\n";
  if (keeps("EDITOR")) left += "cmd EDIT 25 7\n";
  if (keeps("MAILER")) left += "cmd MAILBOX 25 12\n";
  left += "cmd HELP 3 7\n";
  if (keeps("PRINTER")) left += "cmd PRINT 25 9\ncmd SPOOLQ 26 9\n";
  left += "cmd MAILHINT 4 12\n";
  return left;
}
// The cases pick from this list by position, in record order: 0 is EDITOR, 1 MAILER and 2 PRINTER.
// After MAILER is removed the expected list is therefore {0, 2}, and a new application in the
// middle would shift these positions.
const Lines kThreeListed = {listed("   7", "EDITOR", "Text editor"),
                            listed("  12", "MAILER", "Mail in and out"),
                            listed("   9", "PRINTER", "Print files")};

struct PromptedRunCase {
  const char* name;
  std::string b01;
  std::string b02;
  // A session ends with a blank answer or with the removal of the last application. Cases of the
  // second sort give no blank answer at the end.
  std::vector<std::string> answers;    // typed one per line
  // There are as many lists as answers when a blank answer ends the session. When the last
  // application goes, one more list follows, the empty one: DuplicateNamesGoInRecordOrder has two
  // answers and three lists.
  std::vector<Lines> listings;         // the list shown before each prompt, in turn
  // No value and an empty text mean different things: no value says that no output file may exist
  // at all, while any text, even an empty one, says that a complete output set is expected.
  std::optional<std::string> written;  // the output ".b01" and ".b02"; none: nothing written
  std::string index_from;              // see expected_output
  // Set where no command was removed from the copy. `written` then names only the applications,
  // and the header text and the records behind the count are expected to survive in ".b02" as they
  // were.
  bool b02_unchanged = false;          // the output ".b02" is the principal one byte for byte
};

void PrintTo(const PromptedRunCase& c, std::ostream* os) { *os << c.name; }

class PromptedRunTest : public ::testing::TestWithParam<PromptedRunCase> {};

TEST_P(PromptedRunTest, ListsPromptsAndRemoves) {
  const PromptedRunCase& c = GetParam();
  const std::string description = principal(c.b01, c.b02);
  std::string input;
  for (const std::string& answer : c.answers) input += answer + "\n";
  const Outcome outcome =
      run_in_fresh_directory(invocation_for({"qv3", "out"}, input, description));
  ASSERT_EQ(outcome.failure, "");

  std::string expected = announcement("qv3", "out");
  for (const Lines& listing : c.listings) expected += listing_and_prompt(listing);
  EXPECT_EQ(outcome.output, expected);
  EXPECT_EQ(outcome.status, 0);

  Files files = set_files("qv3", description);
  if (c.written) {
    Files written = expected_output(*c.written, c.index_from);
    if (c.b02_unchanged) written["out.b02"] = files["qv3.b02"];
    files = merged(files, written);
  }
  for (const auto& [name, bytes] : files) {
    const auto found = outcome.files.find(name);
    if (found == outcome.files.end()) {
      ADD_FAILURE() << name << " is missing";
    } else {
      EXPECT_EQ(found->second, bytes) << name << " differs";
    }
  }
  EXPECT_EQ(outcome.files.size(), files.size()) << "files other than the expected ones";
  expect_no_leftovers(outcome);
  expect_principal_unchanged(outcome, description);
}

INSTANTIATE_TEST_SUITE_P(
    Applications, PromptedRunTest,
    ::testing::Values(
        PromptedRunCase{"SeveralAnswersRemoveInTurn",
                        kThreeApplications,
                        kThreeApplicationsCommands,
                        {"MAILER", "PRINTER", ""},
                        {kThreeListed, {kThreeListed[0], kThreeListed[2]}, {kThreeListed[0]}},
                        three_left({"EDITOR"}),
                        "",
                        false},
        PromptedRunCase{"NameNotFoundListsAndPromptsAgain",
                        kThreeApplications,
                        kThreeApplicationsCommands,
                        {"NOSUCH", "EDIT", ""},
                        {kThreeListed, kThreeListed, kThreeListed},
                        std::nullopt,
                        "",
                        false},
        PromptedRunCase{"LowerCaseDoesNotMatch",
                        kThreeApplications,
                        kThreeApplicationsCommands,
                        {"mailer", ""},
                        {kThreeListed, kThreeListed},
                        std::nullopt,
                        "",
                        false},
        PromptedRunCase{"TabBeforeTheNameDoesNotMatch",
                        kThreeApplications,
                        kThreeApplicationsCommands,
                        {"\tMAILER", ""},
                        {kThreeListed, kThreeListed},
                        std::nullopt,
                        "",
                        false},
        PromptedRunCase{"LeadingAndTrailingBlanksMatch",
                        kThreeApplications,
                        kThreeApplicationsCommands,
                        {"   MAILER   ", ""},
                        {kThreeListed, {kThreeListed[0], kThreeListed[2]}},
                        three_left({"EDITOR", "PRINTER"}),
                        "",
                        false},
        PromptedRunCase{"StoredLeadingBlanksMatch",
                        "app 12 \"  MAILER\" Mail\napp 9 PRINTER\n",
                        "cmd MAILBOX 25 12\ncmd PRINT 25 9\n",
                        {"MAILER", ""},
                        {{listed("  12", "  MAILER", "Mail"), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\ncmd PRINT 25 9\n",
                        "",
                        false},
        PromptedRunCase{
            "StoredTabBeforeTheNameDoesNotMatch",
            "app 12 \"\\x09MAILER\" Mail\n",
            "cmd MAILBOX 25 12\n",
            {"MAILER", ""},
            {{listed("  12", "\tMAILER", "Mail")}, {listed("  12", "\tMAILER", "Mail")}},
            std::nullopt,
            "",
            false},
        PromptedRunCase{
            "TwentySixLettersAreComparedOnTwenty",
            "app 5 ABCDEFGHIJKLMNOPQRST Alphabet\napp 9 PRINTER\n",
            "cmd ALPHABET 25 5\ncmd PRINT 25 9\n",
            {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", ""},
            {{listed("   5", "ABCDEFGHIJKLMNOPQRST", "Alphabet"), listed("   9", "PRINTER", "")},
             {listed("   9", "PRINTER", "")}},
            "app 9 PRINTER\ncmd PRINT 25 9\n",
            "",
            false},
        // Five leading blanks leave 15 letters inside the 20-character cut.
        PromptedRunCase{"LeadingBlanksCountTowardTheCut",
                        "app 5 ABCDEFGHIJKLMNOPQ Seventeen\napp 6 ABCDEFGHIJKLMNO Fifteen\n",
                        "cmd SEVENTEEN 25 5\ncmd FIFTEEN 25 6\n",
                        {"     ABCDEFGHIJKLMNOPQR", ""},
                        {{listed("   5", "ABCDEFGHIJKLMNOPQ", "Seventeen"),
                          listed("   6", "ABCDEFGHIJKLMNO", "Fifteen")},
                         {listed("   5", "ABCDEFGHIJKLMNOPQ", "Seventeen")}},
                        "app 5 ABCDEFGHIJKLMNOPQ Seventeen\ncmd SEVENTEEN 25 5\n",
                        "",
                        false},
        PromptedRunCase{"DuplicateNamesGoInRecordOrder",
                        "b01 CATALOGUE\napp 7 EDITOR First\napp 8 EDITOR Second\n",
                        "cmd EDITA 25 7\ncmd EDITB 26 8\ncmd HELP 3 8\n",
                        {"EDITOR", "EDITOR"},
                        {{listed("   7", "EDITOR", "First"), listed("   8", "EDITOR", "Second")},
                         {listed("   8", "EDITOR", "Second")},
                         {}},
                        "b01 CATALOGUE\ncmd HELP 3 8\n",
                        "",
                        false},
        PromptedRunCase{"BlankNumberFieldBlocksALaterRecordOfTheName",
                        "app \"    \" EDITOR First\napp 8 EDITOR Second\n",
                        "cmd EDITB 25 8\n",
                        {"EDITOR", ""},
                        {{listed("    ", "EDITOR", "First"), listed("   8", "EDITOR", "Second")},
                         {listed("    ", "EDITOR", "First"), listed("   8", "EDITOR", "Second")}},
                        std::nullopt,
                        "",
                        false},
        PromptedRunCase{"LettersInTheNumberFieldPassToALaterRecord",
                        "app \"12a \" EDITOR First\napp 8 EDITOR Second\n",
                        "cmd EDITB 25 8\ncmd HELP 3 8\n",
                        {"EDITOR", ""},
                        {{listed("12a ", "EDITOR", "First"), listed("   8", "EDITOR", "Second")},
                         {listed("12a ", "EDITOR", "First")}},
                        "app \"12a \" EDITOR First\ncmd HELP 3 8\n",
                        "",
                        false},
        PromptedRunCase{"RecordBehindTheRunIsNotFound",
                        "b01 TITLE\napp 7 EDITOR\nb01 END OF LIST\napp 5 HIDDEN\n",
                        "cmd EDIT 25 7\ncmd HIDE 25 5\n",
                        {"HIDDEN", ""},
                        {{listed("   7", "EDITOR", "")}, {listed("   7", "EDITOR", "")}},
                        std::nullopt,
                        "",
                        false},
        // Once the run is gone, the first marked record of the file starts a new one.
        PromptedRunCase{"RecordBehindTheRunStartsTheRunOnceItIsFirst",
                        "b01 TITLE\napp 7 EDITOR\nb01 END OF LIST\napp 5 HIDDEN\n",
                        "cmd EDIT 25 7\ncmd HIDE 25 5\n",
                        {"EDITOR", "HIDDEN"},
                        {{listed("   7", "EDITOR", "")}, {listed("   5", "HIDDEN", "")}, {}},
                        "b01 TITLE\nb01 END OF LIST\n",
                        "",
                        false},
        PromptedRunCase{"OneRecordGoesTheOthersMoveDown",
                        "b01 FIRST\napp 7 EDITOR\napp 12 MAILER\napp 9 PRINTER\nb01 LAST\n",
                        "cmd MAIL 25 12\n",
                        {"MAILER", ""},
                        {{listed("   7", "EDITOR", ""), listed("  12", "MAILER", ""),
                          listed("   9", "PRINTER", "")},
                         {listed("   7", "EDITOR", ""), listed("   9", "PRINTER", "")}},
                        "b01 FIRST\napp 7 EDITOR\napp 9 PRINTER\nb01 LAST\n",
                        "",
                        false},
        PromptedRunCase{"FirstAndLastRecordsOfTheFile",
                        "app 7 EDITOR\napp 12 MAILER\napp 9 PRINTER\n",
                        "cmd EDIT 25 7\ncmd PRINT 26 9\n",
                        {"PRINTER", "EDITOR", ""},
                        {{listed("   7", "EDITOR", ""), listed("  12", "MAILER", ""),
                          listed("   9", "PRINTER", "")},
                         {listed("   7", "EDITOR", ""), listed("  12", "MAILER", "")},
                         {listed("  12", "MAILER", "")}},
                        "app 12 MAILER\n",
                        "",
                        false},
        // Records 2 and 4 belong to application 12; record 5 only carries its number.
        PromptedRunCase{"CommandsOfTheApplicationGoAndTheCountFollows",
                        "app 12 MAILER\napp 9 PRINTER\n",
                        "cmd MAILIN 25 12\ncmd PRINT 25 9\ncmd MAILOUT 25 12\ncmd MAILHELP 3 12\n",
                        {"MAILER", ""},
                        {{listed("  12", "MAILER", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\ncmd PRINT 25 9\ncmd MAILHELP 3 12\n",
                        "",
                        false},
        PromptedRunCase{"KindsOtherThanTwentyFiveAndTwentySixStay",
                        "app 12 MAILER\napp 9 PRINTER\n",
                        "cmd MAILQ 26 12\ncmd PRINTQ 26 9\ncmd MAILSET 24 12\ncmd MAILRUN 27 12\n"
                        "cmd MAILHELP 0 12\ncmd MAILBOX 25 12\n",
                        {"MAILER", ""},
                        {{listed("  12", "MAILER", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\ncmd PRINTQ 26 9\ncmd MAILSET 24 12\ncmd MAILRUN 27 12\n"
                        "cmd MAILHELP 0 12\n",
                        "",
                        false},
        PromptedRunCase{"EveryCommandGoneLeavesTheHeaderAlone",
                        "app 7 EDITOR\napp 9 PRINTER\n",
                        "cmd EDIT 25 7\ncmd EDITQ 26 7\n",
                        {"EDITOR", ""},
                        {{listed("   7", "EDITOR", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\n",
                        "",
                        false},
        // A rewritten header is blank behind its count, and records behind the old count
        // are not carried over.
        PromptedRunCase{"RewrittenHeaderDropsItsTextAndTheRecordsBehindTheCount",
                        "app 12 MAILER\napp 9 PRINTER\n",
                        "header b02 \"   4 written on the old system\"\n"
                        "cmd MAILIN 25 12\ncmd PRINT 25 9\ncmd MAILHELP 3 12\ncmd BEHIND 25 9\n",
                        {"MAILER", ""},
                        {{listed("  12", "MAILER", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\ncmd PRINT 25 9\ncmd MAILHELP 3 12\n",
                        "",
                        false},
        // Nothing to remove from the ".b02" copy: it stays as it was, but the index is
        // still rebuilt, from the records within the count.
        PromptedRunCase{"ApplicationWithoutCommandsKeepsTheCommandsFileWhole",
                        "app 12 MAILER\napp 30 BACKUP\n",
                        "header b02 \"   3 written on the old system\"\n"
                        "cmd MAILIN 25 12\ncmd MAILHELP 3 30\ncmd BEHIND 25 30\n",
                        {"BACKUP", ""},
                        {{listed("  12", "MAILER", ""), listed("  30", "BACKUP", "")},
                         {listed("  12", "MAILER", "")}},
                        "app 12 MAILER\n",
                        "cmd MAILIN 25 12\ncmd MAILHELP 3 30\n",
                        true},
        PromptedRunCase{"CorruptRecordBehindTheCountIsNeverRead",
                        "app 7 EDITOR\napp 9 PRINTER\n",
                        "count b02 3\ncmd EDIT 25 7\ncmd HELP 3\ncmd BROKEN \"2x  \" \"x   \"\n",
                        {"EDITOR", ""},
                        {{listed("   7", "EDITOR", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\ncmd HELP 3\n",
                        "",
                        false},
        PromptedRunCase{"LastApplicationRemovedAsksNoMore",
                        "b01 CATALOGUE\napp 7 EDITOR Text editor\n",
                        "cmd EDIT 25 7\ncmd HELP 3 7\n",
                        {"EDITOR"},
                        {{listed("   7", "EDITOR", "Text editor")}, {}},
                        "b01 CATALOGUE\ncmd HELP 3 7\n",
                        "",
                        false},
        PromptedRunCase{"ZeroNumberIsNeverRemoved",
                        "app 0 EDITOR\napp 9 PRINTER\n",
                        "cmd EDIT 25 0\n",
                        {"EDITOR", ""},
                        {{listed("   0", "EDITOR", ""), listed("   9", "PRINTER", "")},
                         {listed("   0", "EDITOR", ""), listed("   9", "PRINTER", "")}},
                        std::nullopt,
                        "",
                        false},
        PromptedRunCase{"NegativeNumberIsRemovedWithItsCommands",
                        "app -3 EDITOR\napp 9 PRINTER\n",
                        "cmd EDIT 25 -3\ncmd EDITQ 26 3\n",
                        {"EDITOR", ""},
                        {{listed("  -3", "EDITOR", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\ncmd EDITQ 26 3\n",
                        "",
                        false},
        PromptedRunCase{"CharacterAboveCode126CountsInTheName",
                        "app 7 \"EDITOR\\xE9\"\n",
                        "cmd EDIT 25 7\n",
                        {"EDITOR", ""},
                        {{listed("   7", "EDITOR", "")}, {listed("   7", "EDITOR", "")}},
                        std::nullopt,
                        "",
                        false},
        PromptedRunCase{"CarriageReturnBeforeTheLineEndIsNoPartOfTheName",
                        "app 7 EDITOR\napp 9 PRINTER\n",
                        "cmd EDIT 25 7\n",
                        {"EDITOR\r", ""},
                        {{listed("   7", "EDITOR", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\n",
                        "",
                        false},
        // A tab is no blank: the answer is a name, which no application has.
        PromptedRunCase{"TabAloneIsANameNotTheEnd",
                        "app 7 EDITOR\n",
                        "cmd EDIT 25 7\n",
                        {"\t", ""},
                        {{listed("   7", "EDITOR", "")}, {listed("   7", "EDITOR", "")}},
                        std::nullopt,
                        "",
                        false},
        // A count of 1 or less reads no command: the ".b02" copy stays whole, and the
        // rebuilt index holds the menus alone.
        PromptedRunCase{"CountOneReadsNoCommand",
                        "app 7 EDITOR\napp 9 PRINTER\n",
                        "count b02 1\ncmd EDIT 25 7\n",
                        {"EDITOR", ""},
                        {{listed("   7", "EDITOR", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\n",
                        "# no commands\n",
                        true},
        PromptedRunCase{"CountZeroReadsNoCommand",
                        "app 7 EDITOR\napp 9 PRINTER\n",
                        "count b02 0\ncmd EDIT 25 7\n",
                        {"EDITOR", ""},
                        {{listed("   7", "EDITOR", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\n",
                        "# no commands\n",
                        true},
        PromptedRunCase{"NegativeCountReadsNoCommand",
                        "app 7 EDITOR\napp 9 PRINTER\n",
                        "count b02 -2\ncmd EDIT 25 7\n",
                        {"EDITOR", ""},
                        {{listed("   7", "EDITOR", ""), listed("   9", "PRINTER", "")},
                         {listed("   9", "PRINTER", "")}},
                        "app 9 PRINTER\n",
                        "# no commands\n",
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Command-line runs: the names from the third word on, and no prompt.

struct CommandLineCase {
  const char* name;
  std::vector<std::string> words;
  std::string b01;
  std::string b02;
  std::string after_announcement;
  int status;
  std::optional<std::string> written;
  std::string errors = "";  // standard error: the notes of names not found, or the reason
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// The input is empty and no prompt is expected, so the names come from the words alone. Each name
// gives its own message line before its search, which is why a name that isn't found still has
// one.
TEST_P(CommandLineTest, RemovesTheNamedApplicationOnly) {
  const CommandLineCase& c = GetParam();
  const std::string description = principal(c.b01, c.b02);
  const Outcome outcome = run_in_fresh_directory(invocation_for(c.words, "", description));
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, announcement("qv3", "out") + c.after_announcement);
  EXPECT_EQ(outcome.status, c.status);
  Files files = set_files("qv3", description);
  if (c.written) files = merged(files, expected_output(*c.written));
  EXPECT_EQ(outcome.files, files);
  expect_no_leftovers(outcome, {}, c.errors);
  expect_principal_unchanged(outcome, description);
}

INSTANTIATE_TEST_SUITE_P(
    Applications, CommandLineTest,
    ::testing::Values(CommandLineCase{"FoundIsRemoved",
                                      {"qv3", "out", "MAILER"},
                                      kThreeApplications,
                                      kThreeApplicationsCommands,
                                      "Removing application MAILER\r\n",
                                      0,
                                      three_left({"EDITOR", "PRINTER"})},
                      CommandLineCase{"FourthWordIsRemovedToo",
                                      {"qv3", "out", "PRINTER", "EDITOR"},
                                      kThreeApplications,
                                      kThreeApplicationsCommands,
                                      "Removing application PRINTER\r\n"
                                      "Removing application EDITOR\r\n",
                                      0,
                                      three_left({"MAILER"})},
                      CommandLineCase{
                          "NameAfterTheLastApplicationIsNotFound",
                          {"qv3", "out", "EDITOR", "MAILER", "PRINTER", "EDITOR"},
                          kThreeApplications,
                          kThreeApplicationsCommands,
                          "Removing application EDITOR\r\nRemoving application MAILER\r\n"
                          "Removing application PRINTER\r\nRemoving application EDITOR\r\n",
                          0,
                          three_left({}),
                          "kitprune: EDITOR: no application of that name\n"},
                      CommandLineCase{"NotFoundWritesNothing",
                                      {"qv3", "out", "NOSUCH"},
                                      kThreeApplications,
                                      kThreeApplicationsCommands,
                                      "Removing application NOSUCH\r\n",
                                      0,
                                      std::nullopt,
                                      "kitprune: NOSUCH: no application of that "
                                      "name\n"},
                      CommandLineCase{"LowerCaseWritesNothing",
                                      {"qv3", "out", "editor"},
                                      kThreeApplications,
                                      kThreeApplicationsCommands,
                                      "Removing application editor\r\n",
                                      0,
                                      std::nullopt,
                                      "kitprune: editor: no application of that "
                                      "name\n"},
                      CommandLineCase{"LeadingBlanksStayInTheMessageAndMatch",
                                      {"qv3", "out", "  PRINTER"},
                                      kThreeApplications,
                                      kThreeApplicationsCommands,
                                      "Removing application   PRINTER\r\n",
                                      0,
                                      three_left({"EDITOR", "MAILER"})},
                      // A word is taken up to its first control character.
                      CommandLineCase{"TabEndsTheWord",
                                      {"qv3", "out", "PRINTER\tjunk"},
                                      kThreeApplications,
                                      kThreeApplicationsCommands,
                                      "Removing application PRINTER\r\n",
                                      0,
                                      three_left({"EDITOR", "MAILER"})},
                      CommandLineCase{"BlankThirdWordEndsTheLoop",
                                      {"qv3", "out", "   "},
                                      kThreeApplications,
                                      kThreeApplicationsCommands,
                                      "Removing application\r\n",
                                      0,
                                      std::nullopt},
                      // A removed name that another application still carries: a note
                      // with that one's record in the written .b01, where naming it again
                      // would remove it; none once it is named again, or where its number
                      // is 0 (naming it again finds nothing).
                      CommandLineCase{"NameThatAnotherStillCarriesIsNoted",
                                      {"qv3", "out", "EDITOR"},
                                      "b01 CATALOGUE\napp 7 EDITOR One\napp 12 MAILER Mail\n"
                                      "app 8 EDITOR Two\n",
                                      "cmd EDIT 25 7\ncmd EDITTWO 25 8\n",
                                      "Removing application EDITOR\r\n",
                                      0,
                                      "b01 CATALOGUE\napp 12 MAILER Mail\napp 8 EDITOR Two\n"
                                      "cmd EDITTWO 25 8\n",
                                      "kitprune: another application named EDITOR remains at "
                                      "record 3; name it again to remove it\n"},
                      // The note's record counts the records that later removals moved.
                      CommandLineCase{"NoteCountsTheRecordsThatLaterRemovalsMoved",
                                      {"qv3", "out", "EDITOR", "MAILER"},
                                      "b01 CATALOGUE\napp 12 MAILER Mail\napp 7 EDITOR One\n"
                                      "app 8 EDITOR Two\napp 9 PRINTER Print\n",
                                      "cmd EDIT 25 7\ncmd EDITTWO 25 8\ncmd MAIL 25 12\n",
                                      "Removing application EDITOR\r\n"
                                      "Removing application MAILER\r\n",
                                      0,
                                      "b01 CATALOGUE\napp 8 EDITOR Two\napp 9 PRINTER Print\n"
                                      "cmd EDITTWO 25 8\n",
                                      "kitprune: another application named EDITOR remains at "
                                      "record 2; name it again to remove it\n"},
                      CommandLineCase{"NameGivenAgainRemovesTheOtherWithoutANote",
                                      {"qv3", "out", "EDITOR", "EDITOR"},
                                      "b01 CATALOGUE\napp 7 EDITOR One\napp 12 MAILER Mail\n"
                                      "app 8 EDITOR Two\n",
                                      "cmd EDIT 25 7\ncmd EDITTWO 25 8\n",
                                      "Removing application EDITOR\r\n"
                                      "Removing application EDITOR\r\n",
                                      0,
                                      "b01 CATALOGUE\napp 12 MAILER Mail\n",
                                      ""},
                      CommandLineCase{"NameLeftWithANumberOfZeroIsNotNoted",
                                      {"qv3", "out", "EDITOR"},
                                      "b01 CATALOGUE\napp 7 EDITOR One\napp \"   0\" EDITOR Two\n",
                                      "cmd EDIT 25 7\n",
                                      "Removing application EDITOR\r\n",
                                      0,
                                      "b01 CATALOGUE\napp \"   0\" EDITOR Two\n",
                                      ""},
                      // Without a single application record the removal fails
                      // rather than finding nothing.
                      CommandLineCase{"NoApplicationRecordIsAFailure",
                                      {"qv3", "out", "EDITOR"},
                                      "b01 TITLE\n",
                                      kThreeApplicationsCommands,
                                      "Removing application EDITOR\r\n1\r\n",
                                      255,
                                      std::nullopt,
                                      "kitprune: qv3.b01 holds no application record\n"},
                      CommandLineCase{"EmptyApplicationsFileIsAFailure",
                                      {"qv3", "out", "EDITOR"},
                                      "",
                                      kThreeApplicationsCommands,
                                      "Removing application EDITOR\r\n1\r\n",
                                      255,
                                      std::nullopt,
                                      "kitprune: qv3.b01 holds no application record\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Failures before and inside the loop: nothing written, the principal files untouched.

struct FailureCase {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  std::string description;  // of the principal set qv3
  // Keyed by the channel numbers, "40" to "51", which are the names of the environment variables.
  // An entry here takes the place of the missing value that invocation_for() put there.
  std::map<std::string, std::optional<std::string>> environment;
  // When it is given, these files have to be found unchanged after the run. Without it, the
  // failing run may not have created any file of the output set.
  std::string placed_output;       // description of an output set placed beforehand, if any
  std::string after_announcement;  // with error_line: up to the error line's number
  bool error_line = false;         // the output ends with one error line, its description free
  // May be left empty when any description will do, since an empty text is found in every string.
  std::string error_words;         // words that the error line's description must hold
  // Names the file or variable concerned as the user spelled it, so "./qv3.b02" keeps its "./"
  // here although it is recognised as a file of the principal set.
  std::string reason;              // the line on standard error, without "kitprune: "
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

// Two shapes of output are checked: a text known in full, or a known beginning followed by one
// error line whose description is open. In both, the directory has to be as it was before the run,
// with status 255 and a single reason on standard error.
TEST_P(FailureTest, EndsWithStatus255AndWritesNothing) {
  const FailureCase& c = GetParam();
  Invocation invocation = invocation_for(c.words, c.input, c.description);
  // Assignment rather than insert(), because each channel already has an entry from
  // invocation_for() and insert() would leave that one in place.
  for (const auto& [name, value] : c.environment) invocation.environment[name] = value;
  if (!c.placed_output.empty()) invocation.sets.push_back({"out", c.placed_output});
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  const std::string expected = announcement("qv3", "out") + c.after_announcement;
  if (c.error_line) {
    EXPECT_EQ(outcome.output.substr(0, expected.size()), expected);
    // Output shorter than the expected beginning would put the start position behind the end, and
    // substr() throws for that. The smaller of the two sizes gives an empty description instead,
    // and the check above has already reported the difference.
    const std::string description =
        outcome.output.substr(std::min(expected.size(), outcome.output.size()));
    // The first line end has to be the last two characters of the output. A second line behind the
    // error line would put the first line end further forward and fail the check.
    EXPECT_EQ(description.find("\r\n"), description.size() - 2)
        << "not one line ending the output: " << description;
    EXPECT_NE(description.find(c.error_words), std::string::npos) << description;
  } else {
    EXPECT_EQ(outcome.output, expected);
  }
  EXPECT_EQ(outcome.status, 255);
  Files files = set_files("qv3", c.description);
  // The placed output set is expected with its own bytes, so an output file that was partly
  // rewritten before the failure would show.
  if (!c.placed_output.empty()) files = merged(files, set_files("out", c.placed_output));
  EXPECT_EQ(outcome.files, files) << "a file was written, changed or left behind";
  expect_no_leftovers(outcome, {}, c.reason.empty() ? "" : "kitprune: " + c.reason + "\n");
  expect_principal_unchanged(outcome, c.description);
}

// Built when the program starts from constants defined further up. Within one source file such
// constants are initialised in the order of their definitions, so this one has to stay below all
// the texts it joins.
const std::string kThreeSet = principal(kThreeApplications, kThreeApplicationsCommands);
// What follows tells the stage: kAbort when one of the scratch copies made at the start is
// refused, the line "1" alone when a temporary copy is refused during a removal.
const std::string kScratchRefused = "Cannot open scratch file\r\n";

// The reasons on standard error are checked with their figures. Cutting 10 bytes from ".b01"
// leaves 72 of the last record of 82, and cutting 1 from ".b02" leaves 248 of 249. The header is
// record 1, so the second command is record 3, and two commands with the header make the "3
// records" set against a count of 9. Cases that need a temporary copy under a scratch name prompt
// or give two names, so that the failing removal is not a command line's last.
INSTANTIATE_TEST_SUITE_P(
    Applications, FailureTest,
    ::testing::Values(
        FailureCase{"MissingApplicationsFile",
                    {"qv3", "out", "EDITOR"},
                    "",
                    kThreeSet + "missing b01\n",
                    {},
                    "",
                    "Missing file qv3.b01\r\n" + kAbort,
                    false,
                    "",
                    "qv3.b01: No such file or directory"},
        FailureCase{"MissingCommandsFile",
                    {"qv3", "out", "EDITOR"},
                    "",
                    kThreeSet + "missing b02\n",
                    {},
                    "",
                    "Missing file qv3.b02\r\n" + kAbort,
                    false,
                    "",
                    "qv3.b02: No such file or directory"},
        FailureCase{"MissingApplicationsFileBeforeAnyPrompt",
                    {"qv3", "out"},
                    "EDITOR\n\n",
                    kThreeSet + "missing b01\n",
                    {},
                    "",
                    "Missing file qv3.b01\r\n" + kAbort,
                    false,
                    "",
                    "qv3.b01: No such file or directory"},
        FailureCase{"MissingCommandsFileBeforeAnyPrompt",
                    {"qv3", "out"},
                    "EDITOR\n\n",
                    kThreeSet + "missing b02\n",
                    {},
                    "",
                    "Missing file qv3.b02\r\n" + kAbort,
                    false,
                    "",
                    "qv3.b02: No such file or directory"},
        // A principal file cut inside a record cannot be copied whole.
        FailureCase{"ApplicationsFileCutInsideARecord",
                    {"qv3", "out", "EDITOR"},
                    "",
                    kThreeSet + "cut b01 10\n",
                    {},
                    "",
                    kAbort,
                    false,
                    "",
                    "qv3.b01: 72 bytes after the last whole record of 82"},
        FailureCase{"CommandsFileCutInsideARecord",
                    {"qv3", "out"},
                    "EDITOR\n\n",
                    kThreeSet + "cut b02 1\n",
                    {},
                    "",
                    kAbort,
                    false,
                    "",
                    "qv3.b02: 248 bytes after the last whole record of 249"},
        // Corrupt commands: the removal's unguarded reads and conversions end the run.
        FailureCase{"LettersInACommandKind",
                    {"qv3", "out", "EDITOR"},
                    "",
                    principal(kThreeApplications, "cmd EDIT 25 7\ncmd BROKEN \"2x  \" 7\n"),
                    {},
                    "",
                    "Removing application EDITOR\r\n*ERR* IO-07 ",
                    true,
                    "",
                    "qv3.b02: record 3: bad number in columns 97-100"},
        FailureCase{"LettersInACommandsApplicationNumber",
                    {"qv3", "out", "EDITOR"},
                    "",
                    principal(kThreeApplications, "cmd EDIT 25 7\ncmd BROKEN 25 \"7x  \"\n"),
                    {},
                    "",
                    "Removing application EDITOR\r\n*ERR* IO-07 ",
                    true,
                    "",
                    "qv3.b02: record 3: bad number in columns 105-108"},
        FailureCase{
            "LettersInTheHeaderCount",
            {"qv3", "out", "EDITOR"},
            "",
            principal(kThreeApplications, "count b02 \"3a  \"\ncmd EDIT 25 7\ncmd HELP 3\n"),
            {},
            "",
            "Removing application EDITOR\r\n*ERR* IO-07 ",
            true,
            "",
            "qv3.b02: record 1: bad number in columns 1-4"},
        FailureCase{"HeaderCountLargerThanTheFile",
                    {"qv3", "out", "EDITOR"},
                    "",
                    principal(kThreeApplications, "count b02 9\ncmd EDIT 25 7\ncmd HELP 3\n"),
                    {},
                    "",
                    "Removing application EDITOR\r\n*ERR* IO-09 ",
                    true,
                    "end of file",
                    "qv3.b02: record 1: count 9 but 3 records"},
        // Scratch names from the environment that name files of the sets are refused.
        FailureCase{"ApplicationsScratchNamedAfterAPrincipalFile",
                    {"qv3", "out", "EDITOR"},
                    "",
                    kThreeSet,
                    {{"40", "qv3.b01"}},
                    "",
                    kScratchRefused + kAbort,
                    false,
                    "",
                    "qv3.b01: scratch file: a file of the principal or output set"},
        FailureCase{"CommandsScratchNamedAfterAPrincipalFile",
                    {"qv3", "out", "EDITOR"},
                    "",
                    kThreeSet,
                    {{"41", "./qv3.b02"}},
                    "",
                    kScratchRefused + kAbort,
                    false,
                    "",
                    "./qv3.b02: scratch file: a file of the principal or output set"},
        FailureCase{"ApplicationsScratchNamedAfterAnOutputFileNotYetWritten",
                    {"qv3", "out", "EDITOR"},
                    "",
                    kThreeSet,
                    {{"40", "out.b01"}},
                    "",
                    kScratchRefused + kAbort,
                    false,
                    "",
                    "out.b01: scratch file: a file of the principal or output set"},
        FailureCase{"EmptyScratchName",
                    {"qv3", "out", "EDITOR"},
                    "",
                    kThreeSet,
                    {{"40", ""}},
                    "",
                    kScratchRefused + kAbort,
                    false,
                    "",
                    "variable 40: scratch file: the name is empty"},
        // Two live scratch files under one name would overwrite each other. (A temporary copy
        // has a scratch name in every removal but a command line's last, whose copies are
        // staging files of the output set.)
        FailureCase{"BothScratchCopiesUnderOneName",
                    {"qv3", "out", "EDITOR"},
                    "",
                    kThreeSet,
                    {{"40", "shared"}, {"41", "shared"}},
                    "",
                    kScratchRefused + kAbort,
                    false,
                    "",
                    "shared: scratch file: in use by another run"},
        FailureCase{"TemporaryCopyNamedAfterTheLiveScratchCopy",
                    {"qv3", "out", "EDITOR", "MAILER"},
                    "",
                    kThreeSet,
                    {{"50", "./FOR040"}},
                    "",
                    "Removing application EDITOR\r\n" + kScratchRefused + "1\r\n",
                    false,
                    "",
                    "./FOR040: scratch file: in use by another run"},
        FailureCase{"TemporaryApplicationsCopyNamedAfterAPrincipalFile",
                    {"qv3", "out", "EDITOR", "MAILER"},
                    "",
                    kThreeSet,
                    {{"50", "qv3.b04"}},
                    "",
                    "Removing application EDITOR\r\n" + kScratchRefused + "1\r\n",
                    false,
                    "",
                    "qv3.b04: scratch file: a file of the principal or output set"},
        FailureCase{"TemporaryCommandsCopyNamedAfterAnOutputFile",
                    {"qv3", "out"},
                    "EDITOR\n\n",
                    kThreeSet,
                    {{"51", "out.b02"}},
                    kThreeSet,
                    as_lines(kThreeListed) + kApplicationPrompt + kScratchRefused + "1\r\n",
                    false,
                    "",
                    "out.b02: scratch file: a file of the principal or output set"}),
    [](const auto& info) { return std::string(info.param.name); });

// With one base name for both sets the removal rewrites the principal ".b01" and ".b02"
// and rebuilds its ".b05"; the other principal files stay as they are.
TEST(ApplicationsTest, SameBaseNameRewritesThePrincipalSetInPlace) {
  // Both words are qv3, so the principal files are the ones to be replaced.
  const Outcome outcome =
      run_in_fresh_directory(invocation_for({"qv3", "qv3", "MAILER"}, "", kThreeSet));
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, announcement("qv3", "qv3") + "Removing application MAILER\r\n");
  EXPECT_EQ(outcome.status, 0);
  // The expected description has no STALE entry, so this one comparison shows both that the index
  // was rebuilt in place and that the files a removal doesn't rewrite kept their bytes. No file of
  // a second set may appear either.
  EXPECT_EQ(outcome.files, set_files("qv3", three_left({"EDITOR", "PRINTER"}) + kUnreadFiles));
  expect_no_leftovers(outcome);
}

// An interrupt while the program waits for a name ends it with an error line; the end of
// the process still removes the scratch copies.
TEST(ApplicationsTest, InterruptAtThePromptWritesNothing) {
  Invocation invocation = invocation_for({"qv3", "out"}, "", kThreeSet);
  // With no input and the input held open, the program has neither an answer nor an end of input
  // to read and stays at the prompt. The signal is tied to the prompt's text, so that it arrives
  // during this wait and not during the start.
  invocation.hold_input_open = true;
  invocation.signal = SIGINT;
  invocation.signal_after = kApplicationPrompt;
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  // Only the beginning up to "*ERR* KO-" is compared; the rest of the error line is left open.
  const std::string head =
      announcement("qv3", "out") + as_lines(kThreeListed) + kApplicationPrompt + "*ERR* KO-";
  EXPECT_EQ(outcome.output.substr(0, head.size()), head);
  EXPECT_EQ(outcome.status, 255);
  // Tells a run that ended because of the signal from one that the harness had to stop after
  // waiting too long.
  EXPECT_FALSE(outcome.timed_out);
  // The scratch copies exist already when the first prompt is shown, so a directory that holds
  // just the principal files proves that the interrupted run took them away.
  EXPECT_EQ(outcome.files, set_files("qv3", kThreeSet));
  expect_no_leftovers(outcome, {}, "kitprune: SIGINT: the run was interrupted\n");
}

TEST(ApplicationsTest, ScratchNamesFromTheEnvironmentAreUsedAndRemoved) {
  Invocation invocation = invocation_for({"qv3", "out", "MAILER"}, "", kThreeSet);
  // Four different names are needed: two live scratch files under one name are refused, as the
  // failure cases show.
  invocation.environment["40"] = "work40";
  invocation.environment["41"] = "work41";
  invocation.environment["50"] = "temp50";
  invocation.environment["51"] = "temp51";
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, announcement("qv3", "out") + "Removing application MAILER\r\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.files, merged(set_files("qv3", kThreeSet),
                                  expected_output(three_left({"EDITOR", "PRINTER"}))));
  // The chosen names are passed on because the built-in list holds only the FOR names; a "work40"
  // left behind would otherwise be reported merely as a difference between the files.
  expect_no_leftovers(outcome, {"work40", "work41", "temp50", "temp51"});
}

// The demo set: removing EDITOR leaves names that begin alike, which the rebuilt index
// reports pair by pair.
TEST(ApplicationsTest, DemoSetReportsAmbiguousNamesAfterARemoval) {
  // The path is a macro that the build has to supply. Binary mode keeps the bytes of the
  // description unchanged, since the same text is used once more below to check the principal
  // files.
  std::ifstream in(DEMO_DESCRIPTION, std::ios::binary);
  ASSERT_TRUE(in) << DEMO_DESCRIPTION;
  std::ostringstream description;
  description << in.rdbuf();
  // The first line removes EDITOR, and the blank second line ends the loop. Only then is the index
  // rebuilt, which is why the report is expected behind the last prompt and not after the removal.
  const Outcome outcome =
      run_in_fresh_directory(invocation_for({"qv3", "out"}, "EDITOR\n\n", description.str()));
  ASSERT_EQ(outcome.failure, "");
  // Starts with the prompt so that nothing can stand between the last prompt and the report. The
  // names come in pairs where one begins the other: MAIL with MAILSEND, and PRINT with PRINTING,
  // which shows that commands and menus are compared with each other.
  const std::string report = kApplicationPrompt +
                             "Ambiguous expressions:\r\n"
                             "MAIL            (comando)\r\n"
                             "MAILSEND        (comando)\r\n"
                             "PRINT           (comando)\r\n"
                             "PRINTING        (menu)\r\n";
  // Guards the subtraction in the next line: with an output shorter than the report the unsigned
  // difference would wrap round, and substr() would throw.
  ASSERT_GE(outcome.output.size(), report.size());
  EXPECT_EQ(outcome.output.substr(outcome.output.size() - report.size()), report);
  EXPECT_NE(outcome.output.find(listed("   7", "EDITOR", "Full-screen text editor") + "\r\n"),
            std::string::npos);
  EXPECT_EQ(outcome.status, 0);
  // Here only the presence of the six output files is checked; what they hold is compared byte for
  // byte in the session tests.
  for (const char* extension : {"b01", "b02", "b03", "b04", "b05", "b06"}) {
    EXPECT_EQ(outcome.files.count(std::string("out.") + extension), 1u) << extension;
  }
  expect_no_leftovers(outcome);
  expect_principal_unchanged(outcome, description.str());
}

// ---------------------------------------------------------------------------------------
// Output binary files held by another process.

// A directory of its own holding an output set whose ".b03" file a child process keeps
// open until the test ends it.
class HeldOutputSet {
 public:
  // Works in steps, each depending on the one before: directory, files, open file, child. A step
  // that fails returns early with `holder_` still at -1, so ready() is false and the destructor
  // clears away just what was made.
  HeldOutputSet() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like a missing one; otherwise the pattern would begin at the root
    // directory.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kitprune-held-XXXXXX";
    // mkdtemp() replaces the six X in place, so it needs the string's own writable characters, and
    // afterwards `pattern` holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) return;
    // Stored only after the directory exists, because the destructor removes everything below a
    // name that isn't empty.
    directory_ = pattern;
    // The base name contains the directory, so the keys of this map are full paths. They serve to
    // write the files here and are compared again in expect_untouched().
    placed_ = set_files(directory_ + "/out", kThreeSet);
    for (const auto& [path, bytes] : placed_) {
      // The stream is a temporary object and closes at the end of the statement, so the bytes are
      // in the file before it is opened below or read by a run.
      std::ofstream(path, std::ios::binary) << bytes;
    }
    // Opened before the fork, so the child holds the file from its first moment and no waiting for
    // it is needed. The close-on-exec flag doesn't affect the child, which never calls exec, but
    // it keeps programs started by other means from inheriting the descriptor.
    const int fd = open((directory_ + "/out.b03").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    holder_ = fork();
    if (holder_ == 0) {
      // SIGALRM ends a process that has no handler for it, so the child goes by itself after 120
      // seconds if the test process dies without running the destructor.
      alarm(120);  // never outlives a test that forgets it
      // pause() returns after a handled signal, hence the loop. The child must never leave this
      // block: it would return into the test as a second copy of it and run the destructor too.
      for (;;) pause();
    }
    // Leaves the child as the only holder of the file, so the runs really meet a file held by
    // another process and not by the one that started them.
    close(fd);
  }
  ~HeldOutputSet() {
    // The test is more than a saving: kill() with -1 would signal every process that the user may
    // signal, and -1 is the value both before the fork and after a failed one.
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      // Waits for the child's end so that no zombie remains and the file is closed before the
      // directory is removed.
      waitpid(holder_, nullptr, 0);
    }
    if (!directory_.empty()) {
      // The form with an error code reports a failure there instead of throwing, which a
      // destructor must not do.
      std::error_code error;
      std::filesystem::remove_all(directory_, error);
    }
  }
  // The fork is the last step of the constructor, so a child that exists also means that the files
  // are in place and that the ".b03" is open.
  bool ready() const { return holder_ > 0; }
  std::string base() const { return directory_ + "/out"; }
  // The directory's files now, against those placed.
  void expect_untouched() const {
    Files now;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // Listing the directory afresh, rather than reading the known paths, also catches additional
      // files, such as a staging file that a refused run left beside the output set.
      now[entry.path().string()] = bytes.str();
    }
    EXPECT_EQ(now, placed_);
  }

 private:
  std::string directory_;
  Files placed_;
  pid_t holder_ = -1;
};

struct InUseCase {
  const char* name;
  // Without further words the run prompts and takes its names from `input`; with them the input
  // stays empty.
  std::vector<std::string> more_words;  // after the two base names
  std::string input;
  std::string after_announcement;
  int status;
};

void PrintTo(const InUseCase& c, std::ostream* os) { *os << c.name; }

class InUseTest : public ::testing::TestWithParam<InUseCase> {};

// The output set lies in a directory of its own, outside the one where the program runs. The
// outcome's files are therefore the principal set alone, and the output side is checked separately
// through `held`.
TEST_P(InUseTest, IsAskedBeforeEveryRemovalAndWritesNothing) {
  // Lives until the end of the test, so the child keeps the file open during the run and during
  // the checks after it.
  HeldOutputSet held;
  ASSERT_TRUE(held.ready());
  const InUseCase& c = GetParam();
  std::vector<std::string> words = {"qv3", held.base()};
  words.insert(words.end(), c.more_words.begin(), c.more_words.end());
  const Outcome outcome = run_in_fresh_directory(invocation_for(words, c.input, kThreeSet));
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, announcement("qv3", held.base()) + c.after_announcement);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.files, set_files("qv3", kThreeSet));
  expect_no_leftovers(
      outcome, {},
      c.status == 0 ? "" : "kitprune: " + held.base() + ".b03: in use by another process\n");
  held.expect_untouched();
}

// The console names no file; which one is held appears only in the reason on standard error. The
// failure belongs to a removal, so "1" stands without the abort text.
const std::string kInUse = "Someone is using output binary files\r\n1\r\n";

// Holding ".b03" is enough to stop the run, even though it is open for reading only and a removal
// merely copies that file.
INSTANTIATE_TEST_SUITE_P(
    Applications, InUseTest,
    ::testing::Values(
        InUseCase{"CommandLine", {"EDITOR"}, "", "Removing application EDITOR\r\n" + kInUse, 255},
        InUseCase{"Prompting",
                  {},
                  "EDITOR\n\n",
                  as_lines(kThreeListed) + kApplicationPrompt + kInUse,
                  255},
        // The check comes before the search for the name.
        InUseCase{"NameNotFound", {"NOSUCH"}, "", "Removing application NOSUCH\r\n" + kInUse, 255},
        InUseCase{
            "BlankAnswerAsksNothing", {}, "\n", as_lines(kThreeListed) + kApplicationPrompt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A later removal that fails loses the earlier ones too. The program runs behind a fault
// platform that refuses one chosen creation of a scratch file.

std::string fault_runner() {
  // Looked up beside the program under test, in the subdirectory "tests", so both have to come
  // from the same build tree.
  return (std::filesystem::path(default_program()).parent_path() / "tests" / "fault_runner")
      .string();
}

// The scratch file whose creation fails, and which of its creations in the run: the
// temporary copies are made once per removal, the scratch copies once at the start. A
// removal that changes a scratch copy gives the scratch copy's name to its temporary copy;
// where that name cannot be given, the scratch copy is made anew: `remade` cases fail that
// making in the chosen removal, in a directory that takes no new name (the renaming fails
// too).
struct LaterFailureCase {
  const char* name;
  // The default name of a channel. The cases set no other, so the same text finds the call in the
  // log and appears in the expected reason.
  std::string scratch;
  // Counted from 1 among the calls for this name. The cases use 2, so that the first removal
  // succeeds and there is something to lose.
  int creation;  // for a remade scratch copy: the removal
  // Chooses between two ways to fail: refusing one creation, or refusing a renaming together with
  // the creation that the program then tries in its place.
  bool remade = false;
  bool command_line = false;  // the two names as words 3 and 4 instead of answers
};

void PrintTo(const LaterFailureCase& c, std::ostream* os) { *os << c.name; }

// The calls of a run's log ("calls N" first, then one line per call), numbered from 1.
std::vector<std::string> calls_of(const Outcome& outcome) {
  std::vector<std::string> calls;
  const auto it = outcome.files.find("calls.log");
  if (it == outcome.files.end()) return calls;
  std::istringstream log(it->second);
  std::string line;
  // The total in the first line is no call. Once it is skipped, the call numbered i stands at
  // position i - 1, which is the numbering that the variable KITPRUNE_FAIL_CALL takes.
  std::getline(log, line);
  while (std::getline(log, line)) calls.push_back(line);
  return calls;
}

// The number of the n-th call (from `after` on) that begins with `start` and names `file`
// last; 0 when there is none.
int call_number(const std::vector<std::string>& calls, const std::string& start,
                const std::string& file, int n, int after = 0) {
  // `i` is a call number, not a position, and the search starts behind `after`, so the result of
  // one search can be passed to the next to find only what happened later.
  for (int i = after + 1; i <= static_cast<int>(calls.size()); ++i) {
    const std::string& line = calls[static_cast<std::size_t>(i - 1)];
    if (line.rfind(start, 0) != 0) continue;
    // The last word of the line is taken as a path and only its file name is compared, so
    // "./FOR040" would match too. `n` is lowered only for lines that match: with n = 2 the first
    // match leaves 1 and the second leaves 0, which is the one returned.
    if (std::filesystem::path(line.substr(line.rfind(' ') + 1)).filename() == file && --n == 0) {
      return i;
    }
  }
  return 0;
}

class LaterFailureTest : public ::testing::TestWithParam<LaterFailureCase> {};

// The call to refuse is not written down as a number but found by running: first a run without a
// fault gives the log, then the wanted call is looked up and the same run is repeated with it
// refused. Changes in the program that add or drop calls therefore don't upset the test.
TEST_P(LaterFailureTest, DiscardsTheEarlierRemoval) {
  const LaterFailureCase& c = GetParam();
  ASSERT_TRUE(std::filesystem::exists(fault_runner())) << "build fault_runner first";
  std::vector<std::string> words = {"qv3", "out"};
  std::string input = "MAILER\nPRINTER\n\n";
  if (c.command_line) {
    words = {"qv3", "out", "MAILER", "PRINTER"};
    input.clear();
  }
  // Runs the session in a fresh directory with the given calls refused, as numbers separated by
  // commas; with an empty text nothing is refused and the calls are merely logged. The log is
  // written into the directory of the run, so it is among the outcome's files and has to be erased
  // before they are compared.
  auto faulted = [&](const std::string& calls) {
    Invocation invocation = invocation_for(words, input, kThreeSet);
    invocation.program = fault_runner();
    invocation.environment["KITPRUNE_COUNT_FILE"] = "calls.log";
    if (!calls.empty()) {
      invocation.environment["KITPRUNE_FAIL_CALL"] = calls;
      // The expected reason at the end is made from the same error, so the two have to be changed
      // together.
      invocation.environment["KITPRUNE_FAIL_ERRNO"] = "EACCES";
    }
    return run_in_fresh_directory(invocation);
  };
  const Outcome probed = faulted("");
  ASSERT_EQ(probed.failure, "");
  // The session has to succeed without a fault, or a later failure would say nothing about the
  // refused call.
  ASSERT_EQ(probed.status, 0) << probed.output;
  const std::vector<std::string> calls = calls_of(probed);
  ASSERT_FALSE(calls.empty());

  std::string failing;
  if (c.command_line && !c.remade) {
    // The last removal of a command line writes its temporary copy as a staging file of the
    // output set; where that cannot be made, it makes a scratch file as any removal does, and
    // only a failure of that too fails the run.
    const std::string staging =
        c.scratch == "FOR050" ? ".out.b01.kitprune-1" : ".out.b02.kitprune-1";
    // The first creation is the right one, since only the last removal makes a staging file for
    // its copy.
    const int staged = call_number(calls, "create_new ", staging, 1);
    ASSERT_NE(staged, 0) << probed.files.at("calls.log");
    // With the staging file alone refused the run has to end as the probing run did, with the same
    // output and files. This proves the way round through a scratch file before that is blocked as
    // well.
    const Outcome staging_refused = faulted(std::to_string(staged));
    ASSERT_EQ(staging_refused.failure, "");
    EXPECT_EQ(staging_refused.status, 0);
    EXPECT_EQ(staging_refused.output, probed.output);
    std::map<std::string, std::string> refused_files = staging_refused.files;
    std::map<std::string, std::string> probed_files = probed.files;
    // The logs are bound to differ, because the refused call is followed by others that the
    // probing run never made.
    refused_files.erase("calls.log");
    probed_files.erase("calls.log");
    EXPECT_EQ(refused_files, probed_files);
    // Searched in the log of the run with the first fault, because the replacing call doesn't
    // occur in the probing run. Starting behind `staged` skips the creation of the same name by
    // the first removal.
    const int making = call_number(calls_of(staging_refused), "create_new ", c.scratch, 1, staged);
    ASSERT_NE(making, 0) << staging_refused.files.at("calls.log");
    failing = std::to_string(staged) + "," + std::to_string(making);
  } else if (!c.remade) {
    // A temporary copy is made once per removal, so the second creation belongs to the second
    // removal, the one for PRINTER.
    const int chosen = call_number(calls, "create_new ", c.scratch, c.creation);
    ASSERT_NE(chosen, 0) << probed.files.at("calls.log");
    failing = std::to_string(chosen);
  } else {
    // The name looked for is the last on the line, the one that the temporary copy is to receive.
    // There is one such renaming per removal that changes the copy, so number 2 is again the
    // removal of PRINTER.
    const int renaming = call_number(calls, "rename_noreplace ", c.scratch, c.creation);
    ASSERT_NE(renaming, 0) << probed.files.at("calls.log");
    // The renaming refused alone: the scratch copy is made anew, and the run ends as before.
    const Outcome renaming_refused = faulted(std::to_string(renaming));
    ASSERT_EQ(renaming_refused.failure, "");
    EXPECT_EQ(renaming_refused.status, 0);
    EXPECT_EQ(renaming_refused.output, probed.output);
    auto without_log = [](std::map<std::string, std::string> files) {
      files.erase("calls.log");
      return files;
    };
    EXPECT_EQ(without_log(renaming_refused.files), without_log(probed.files));
    // Starting behind the refused renaming leaves out the creation of the same scratch copy at the
    // start of the run; the first one after it is the attempt to make the copy anew.
    const int making =
        call_number(calls_of(renaming_refused), "create_new ", c.scratch, 1, renaming);
    ASSERT_NE(making, 0) << renaming_refused.files.at("calls.log");
    // Both calls have to be refused in the same run: with the renaming alone refused the run
    // succeeds, as just checked. The second number is valid because the run is the same up to that
    // call.
    failing = std::to_string(renaming) + "," + std::to_string(making);
  }

  Outcome outcome = faulted(failing);
  ASSERT_EQ(outcome.failure, "");
  outcome.files.erase("calls.log");
  // The text stops inside the second removal. The prompting run shows the list without MAILER, so
  // the first removal did take effect in the scratch copies, but no third list follows.
  const std::string names =
      c.command_line ? "Removing application MAILER\r\nRemoving application PRINTER\r\n"
                     : as_lines(kThreeListed) + kApplicationPrompt +
                           as_lines({kThreeListed[0], kThreeListed[2]}) + kApplicationPrompt;
  EXPECT_EQ(outcome.output, announcement("qv3", "out") + names + kScratchRefused + "1\r\n");
  EXPECT_EQ(outcome.status, 255);
  // No file of the output set may exist, although MAILER was removed without a fault: the removals
  // reach the output set only together, at the end of a run that succeeds.
  EXPECT_EQ(outcome.files, set_files("qv3", kThreeSet));
  expect_no_leftovers(outcome, {},
                      "kitprune: " + c.scratch + ": scratch file: " + std::strerror(EACCES) + "\n");
}

// Each of the four scratch files is refused once in the second removal. The two `remade` cases
// concern the scratch copies of channels 40 and 41, the others the temporary copies of 50 and 51,
// which are tried with answers and with names from the command line.
INSTANTIATE_TEST_SUITE_P(
    Applications, LaterFailureTest,
    ::testing::Values(
        LaterFailureCase{"TemporaryApplicationsCopy", "FOR050", 2},
        LaterFailureCase{"NewApplicationsScratchCopy", "FOR040", 2, true},
        LaterFailureCase{"TemporaryCommandsCopy", "FOR051", 2},
        LaterFailureCase{"NewCommandsScratchCopy", "FOR041", 2, true},
        // Names from the command line fail as answers do: all is lost.
        LaterFailureCase{"CommandLineTemporaryApplicationsCopy", "FOR050", 2, false, true},
        LaterFailureCase{"CommandLineTemporaryCommandsCopy", "FOR051", 2, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kitprune::testing
