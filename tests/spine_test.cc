// The run's names, prompts, announcement and endings, seen from outside: the exact bytes
// on standard output and the exit status of the built program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

// Both prompts stop at the bracket, since the default shown after it varies: "qv3" at the first,
// the principal name at the second. A test adds the default and "]:" itself, then the next output
// directly, because the typed line is not echoed.
const std::string kPrincipalPrompt = " Name without extension of principal binary files[";
const std::string kOutputPrompt = " Name without extension of output binary files:[";
const std::string kEndOfFile = "*ERR* IO-09 end of file on standard input\r\n";

// The part of the output that both names share: a test puts it after the prompts, or first when
// two command-line words made the prompts unnecessary. The names appear without the extension that
// was typed.
std::string announcement(const std::string& principal, const std::string& output) {
  return "# kitprune V.1.0 #\r\nPrincipal binary files " + principal +
         ".b0#\r\nOutput binary files " + output + ".b0#\r\nWorking ...\r\n";
}

// The base is the principal name, never the output name: the run stops on the set it has to read.
// The bell stands on a line of its own, and the closing "1" is part of the expected bytes.
std::string missing_b01_abort(const std::string& base) {
  return "Missing file " + base + ".b01\r\n\a\r\nProgram aborted.\r\n1\r\n";
}

// A set with one application and nothing to remove in it.
const std::string kSmallSet =
    "app 7 EDITOR text editor\n"
    "cmd EDIT 25 7\n"
    "menu MAIN\n";

// With a start position of 0, rfind can match only at the front, so each check is a prefix test:
// "out.b01" gives npos and passes, "FOR050" gives 0 and fails. The name is printed to show which
// file stayed behind.
void expect_no_scratch_files(const Outcome& outcome) {
  for (const auto& [name, bytes] : outcome.files) {
    EXPECT_NE(name.rfind("FOR0", 0), 0u) << "scratch file left: " << name;
    EXPECT_NE(name.rfind('.', 0), 0u) << "hidden file left: " << name;
  }
}

// One run without any set in its directory: the command-line words, all of standard input, and the
// whole of standard output.
struct PromptCase {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  std::string expected;
};

class PromptTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptTest, ShowsExactlyTheseBytes) {
  const PromptCase& c = GetParam();
  Invocation invocation;
  invocation.words = c.words;
  invocation.input = c.input;
  const Outcome outcome = run_in_fresh_directory(invocation);
  // Stops here when the harness reports a failure, since the output and status would then say
  // nothing about the program.
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, c.expected);
  EXPECT_EQ(outcome.status, 255);
  expect_no_scratch_files(outcome);
}

// Forty different characters, 26 small letters and then A to N, so a cut one place off changes the
// expected bytes. The first 33 end at G.
const std::string k40 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";

// The second prompt offers whatever the first one yielded: "data.b01" typed with CR LF shows up
// there as "data". An extension is looked for only after the last slash, so the dot in
// "sets/v2.1/qv3" cuts nothing. In the last case the two line ends after the 0x1a byte are not
// taken as answers. The names given here become test names, so they must stay unique and purely
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Names, PromptTest,
    ::testing::Values(
        PromptCase{"EnterAtBothPromptsTakesTheDefault",
                   {},
                   "\n\n",
                   kPrincipalPrompt + "qv3]:" + kOutputPrompt +
                       "qv3]:" + announcement("qv3", "qv3") + missing_b01_abort("qv3")},
        PromptCase{"TypedExtensionIsDropped",
                   {},
                   "data.b01\r\nout.b05\n",
                   kPrincipalPrompt + "qv3]:" + kOutputPrompt +
                       "data]:" + announcement("data", "out") + missing_b01_abort("data")},
        PromptCase{"ExtensionAloneKeepsTheDefault",
                   {},
                   ".b01\n\n",
                   kPrincipalPrompt + "qv3]:" + kOutputPrompt +
                       "qv3]:" + announcement("qv3", "qv3") + missing_b01_abort("qv3")},
        PromptCase{"FirstWordAsksOnlyForTheOutput",
                   {"qv3.b02"},
                   "\n",
                   kOutputPrompt + "qv3]:" + announcement("qv3", "qv3") + missing_b01_abort("qv3")},
        PromptCase{"TwoWordsAskNothing",
                   {"one", "two"},
                   "",
                   announcement("one", "two") + missing_b01_abort("one")},
        PromptCase{"DottedDirectoryKeepsTheWholeName",
                   {"sets/v2.1/qv3", "out"},
                   "",
                   announcement("sets/v2.1/qv3", "out") + missing_b01_abort("sets/v2.1/qv3")},
        PromptCase{"LeadingBlanksStayInTheName",
                   {},
                   "  lead\n\n",
                   kPrincipalPrompt + "qv3]:" + kOutputPrompt +
                       "  lead]:" + announcement("  lead", "  lead") + missing_b01_abort("  lead")},
        // 47 characters of prompt leave room for 33 of the default and no closing "]:".
        PromptCase{
            "LongDefaultIsCutAtEightyCharacters",
            {k40},
            "\n",
            kOutputPrompt + k40.substr(0, 33) + announcement(k40, k40) + missing_b01_abort(k40)},
        PromptCase{
            "EndOfInputAtThePrincipalPrompt", {}, "", kPrincipalPrompt + "qv3]:" + kEndOfFile},
        PromptCase{"EndOfInputAtTheOutputPrompt",
                   {},
                   "x\n",
                   kPrincipalPrompt + "qv3]:" + kOutputPrompt + "x]:" + kEndOfFile},
        PromptCase{"CtrlZInRedirectedInputEndsIt",
                   {},
                   "\x1a\n\n",
                   kPrincipalPrompt + "qv3]:" + kEndOfFile}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the run has no standard input at all, as opposed to an empty one; the bytes expected are
// the same as for empty input at the first prompt.
TEST(SpineTest, ClosedStandardInputIsEndOfFile) {
  Invocation invocation;
  invocation.no_input = true;
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.output, kPrincipalPrompt + "qv3]:" + kEndOfFile);
  EXPECT_EQ(outcome.status, 255);
}

// The two line ends accept both default names, so input runs out one prompt later, when the set is
// present and scratch files may exist. The directory must then hold the set exactly as it was.
TEST(SpineTest, EndOfInputAtTheApplicationPromptLeavesNoScratchCopy) {
  Invocation invocation;
  invocation.input = "\n\n";
  invocation.sets = {{"qv3", kSmallSet}};
  const Outcome outcome = run_in_fresh_directory(invocation);
  const std::string tail = " Name of application you want remove (case sensitive):" + kEndOfFile;
  // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap to a huge
  // position and substr would throw instead of giving a clear failure.
  ASSERT_GE(outcome.output.size(), tail.size());
  EXPECT_EQ(outcome.output.substr(outcome.output.size() - tail.size()), tail);
  EXPECT_EQ(outcome.status, 255);
  expect_no_scratch_files(outcome);
  EXPECT_EQ(outcome.files, set_files("qv3", kSmallSet));
}

// The third line end is the blank answer at the application prompt. Both names default to qv3, so
// output written by mistake would land on the principal set and show up in the comparison.
TEST(SpineTest, BlankAnswerEndsWithStatusZeroAndChangesNothing) {
  Invocation invocation;
  invocation.input = "\n\n\n";
  invocation.sets = {{"qv3", kSmallSet}};
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.files, set_files("qv3", kSmallSet));
}

// A program driving kitprune through pipes must see each prompt before it answers: the
// input stays open and unanswered, so the signal comes only once the prompt has arrived.
struct InterruptCase {
  // The signal to send, and beside it the name that must appear in the KO-02 line. The same name
  // labels the test, so the two must match.
  int signal;
  const char* name;
};

// Core files are allowed while these run, so that a signal that dumped one would leave it
// in the run's directory to be seen.
class InterruptTest : public ::testing::TestWithParam<InterruptCase> {
 protected:
  // The limit is inherited by child processes, so it is raised here in the test process before the
  // program starts. Raising the soft limit as far as the hard one needs no privilege. The old
  // values are saved first for TearDown.
  void SetUp() override {
    getrlimit(RLIMIT_CORE, &saved_);
    rlimit allowed = saved_;
    allowed.rlim_cur = allowed.rlim_max;
    setrlimit(RLIMIT_CORE, &allowed);
  }
  // The limit belongs to the whole test process and would otherwise stay raised for later tests.
  // GoogleTest calls this even after a failed ASSERT in the test body.
  void TearDown() override { setrlimit(RLIMIT_CORE, &saved_); }

 private:
  rlimit saved_{};
};

// The input stays open and silent, so neither an answer nor an end of file can finish the run;
// only the signal or the timeout can. Status 255 and the KO line show that the program handled the
// signal and ended by itself.
TEST_P(InterruptTest, AtThePromptEndsWithTheKoLine) {
  Invocation invocation;
  invocation.hold_input_open = true;
  invocation.signal = GetParam().signal;
  // "]:" closes the first prompt. If the prompt were held back in a buffer, this text would not
  // arrive in time and the signal would not be sent.
  invocation.signal_after = "]:";
  invocation.timeout_seconds = 10;
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.output,
            kPrincipalPrompt + "qv3]:*ERR* KO-02 interrupted by " + GetParam().name + "\r\n");
  EXPECT_EQ(outcome.status, 255);
  EXPECT_TRUE(outcome.files.empty());
  EXPECT_TRUE(outcome.other_entries.empty());
}

// Both names come from the command line, so the application prompt is the first one to wait for
// input. Only the tail of the output is compared, as the announcement and more come before it.
TEST_P(InterruptTest, AtTheApplicationPromptDeletesTheScratchCopies) {
  Invocation invocation;
  invocation.words = {"qv3", "qv3"};
  invocation.sets = {{"qv3", kSmallSet}};
  invocation.hold_input_open = true;
  invocation.signal = GetParam().signal;
  invocation.signal_after = "(case sensitive):";
  invocation.timeout_seconds = 10;
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_FALSE(outcome.timed_out);
  const std::string tail =
      std::string("(case sensitive):*ERR* KO-02 interrupted by ") + GetParam().name + "\r\n";
  ASSERT_GE(outcome.output.size(), tail.size());
  EXPECT_EQ(outcome.output.substr(outcome.output.size() - tail.size()), tail);
  EXPECT_EQ(outcome.status, 255);
  expect_no_scratch_files(outcome);
  // Only the set is left: no scratch copy, and no core file from SIGQUIT either.
  EXPECT_EQ(outcome.files, set_files("qv3", kSmallSet));
  EXPECT_TRUE(outcome.other_entries.empty());
}

// Each signal runs through both tests above, eight runs in all.
INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(InterruptCase{SIGINT, "SIGINT"},
                                           InterruptCase{SIGTERM, "SIGTERM"},
                                           InterruptCase{SIGHUP, "SIGHUP"},
                                           InterruptCase{SIGQUIT, "SIGQUIT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpineTest, InformationalWords) {
  for (const char* word : {"--help", "-h"}) {
    Invocation invocation;
    invocation.words = {word};
    const Outcome outcome = run_in_fresh_directory(invocation);
    EXPECT_EQ(outcome.status, 0) << word;
    EXPECT_EQ(outcome.output.rfind("Usage: kitprune [PRINCIPAL [OUTPUT [APPLICATION ...]]]\r\n", 0),
              0u)
        << word;
    EXPECT_NE(outcome.output.find("--version"), std::string::npos) << word;
    EXPECT_NE(outcome.output.find("./-name"), std::string::npos) << word;
    EXPECT_NE(outcome.output.find("Exit status"), std::string::npos) << word;
    EXPECT_NE(outcome.output.find("kitset undo OUTPUT"), std::string::npos) << word;
    // Every line ends in CR LF: no bare LF anywhere.
    for (std::size_t at = outcome.output.find('\n'); at != std::string::npos;
         at = outcome.output.find('\n', at + 1)) {
      ASSERT_GT(at, 0u);
      EXPECT_EQ(outcome.output[at - 1], '\r') << word << " at " << at;
    }
  }
  Invocation version;
  version.words = {"--version"};
  const Outcome outcome = run_in_fresh_directory(version);
  // Worded as kitset --version words it ("kitset 1.0"); a run's banner is another line.
  EXPECT_EQ(outcome.output, "kitprune 1.0\r\n");
  EXPECT_EQ(outcome.status, 0);
  // Beside other words they are refused like any other option.
  Invocation beside = version;
  beside.words = {"--help", "out"};
  EXPECT_EQ(run_in_fresh_directory(beside).output,
            "Command-line word 1 is an option, not a name: --help (see kitprune --help)\r\n1\r\n");
}

// The limit is tested from both sides: 79 bytes pass and 80 are refused, for the two base names as
// well as for application names far down the line.
TEST(SpineTest, WordsOfEightyBytesOrMoreAreRefusedBeforeAnything) {
  const std::string long_word(80, 'a');
  const std::string fits(79, 'a');
  struct Case {
    std::vector<std::string> words;
    int refused;  // the word number refused, 0 for none
  };
  const std::vector<Case> cases = {
      {{long_word}, 1},
      {{"qv3", long_word}, 2},
      {{"qv3", "out", long_word + "x"}, 3},
      {{fits, "out"}, 0},
      // Every word from the third on names an application.
      {{"one", "two", "APP", long_word}, 4},
      {{"one", "two", "A", "B", "C", "D", "E", "F", long_word}, 9},
      {{"one", "two", "A", "B", "C", "D", "E", "F", fits}, 0},
  };
  for (const Case& c : cases) {
    Invocation invocation;
    invocation.words = c.words;
    invocation.files = {{"qv3.b01", ""}};
    const Outcome outcome = run_in_fresh_directory(invocation);
    // Accepted words end in 255 too, because their principal sets do not exist. The status
    // therefore cannot tell the cases apart; the output below does.
    EXPECT_EQ(outcome.status, 255);
    if (c.refused != 0) {
      EXPECT_EQ(outcome.output, "Command-line word " + std::to_string(c.refused) +
                                    " is too long: names are at most 79 bytes\r\n1\r\n");
    } else {
      // The banner at the very start shows that the words passed the length check, whatever stops
      // the run afterwards.
      EXPECT_EQ(outcome.output.rfind("# kitprune V.1.0 #\r\n", 0), 0u) << outcome.output;
    }
    EXPECT_EQ(outcome.files.size(), 1u);
  }
}

// An answer at a base-name prompt is measured up to its last byte that is neither a blank
// nor a control character, over the whole line; 80 bytes or more are refused at once,
// before anything is read or written.
TEST(SpineTest, LongAnswersAtTheBaseNamePromptsAreRefusedNotCut) {
  const std::string a79(79, 'a');
  const std::string refusal = "Answer is too long: names are at most 79 bytes\r\n1\r\n";
  const std::string after_output_prompt = kPrincipalPrompt + "qv3]:" + kOutputPrompt + "qv3]:";
  // The last three fields describe an accepted answer and stay empty for a refused one. The shown
  // default carries its own "]:" because a 79-byte name is cut to 33 characters and loses it.
  struct Case {
    const char* name;
    std::string input;
    bool refused;
    std::string output_prompt_shown;  // the output prompt with its default, when accepted
    std::string principal;            // the announced names, when accepted
    std::string output;
  };
  // This line is 93 bytes long but measures 3, since trailing blanks do not count.
  std::string qv3_blanks = "qv3" + std::string(90, ' ');
  std::string tabs_after_79 = a79 + "\t \t ";
  // The byte 0xc3 is negative where char is signed. It must still count as part of the name, which
  // makes 80 bytes and a refusal.
  std::string high_byte_at_80 = a79 + "\xc3";
  // The "x" is byte 2080 of the line. A measurement that looked only at the kept part would see 79
  // bytes and accept the answer.
  std::string far_end = a79 + std::string(2000, ' ') + "x";
  // The first 80 bytes name the principal set; cut, they would rewrite it in place.
  std::string principal_then_more = "qv3" + std::string(77, ' ') + "out";
  // An input that starts with a line end takes the default at the first prompt, so its long answer
  // meets the second. Accepted cases fail later, for want of the set a79 or of a line for the
  // application prompt, so 255 holds for every row.
  const std::vector<Case> cases = {
      {"79 bytes", a79 + "\n\n", false, a79.substr(0, 33), a79, a79},
      {"80 bytes", std::string(80, 'a') + "\n\n", true, "", "", ""},
      {"90 blanks after qv3", qv3_blanks + "\n\n", false, "qv3]:", "qv3", "qv3"},
      {"tabs and blanks after 79", tabs_after_79 + "\r\n\n", false, a79.substr(0, 33), a79, a79},
      {"DEL after 79", a79 + "\x7f\n\n", false, a79.substr(0, 33), a79, a79},
      {"byte above 127 at 80", high_byte_at_80 + "\n\n", true, "", "", ""},
      {"last byte beyond the kept 1024", far_end + "\n\n", true, "", "", ""},
      {"output prompt: 80 bytes", "\n" + std::string(80, 'b') + "\n", true, "", "", ""},
      {"output prompt: principal then more", "\n" + principal_then_more + "\n", true, "", "", ""},
      {"output prompt: 90 blanks after qv3", "\n" + qv3_blanks + "\n", false, "qv3]:", "qv3",
       "qv3"},
      {"output prompt: 79 bytes", "\n" + a79 + "\n", false, "qv3]:", "qv3", a79},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation invocation;
    invocation.input = c.input;
    invocation.sets = {{"qv3", kSmallSet}};
    const Outcome outcome = run_in_fresh_directory(invocation);
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.status, 255);
    // Nothing is created or changed, also where the run goes on and fails later.
    EXPECT_EQ(outcome.files, set_files("qv3", kSmallSet));
    EXPECT_TRUE(outcome.other_entries.empty());
    if (c.refused) {
      const bool at_output = c.input[0] == '\n';
      std::string expected = kPrincipalPrompt + "qv3]:";
      if (at_output) expected = after_output_prompt;
      EXPECT_EQ(outcome.output, expected + refusal);
    } else {
      std::string expected = kPrincipalPrompt + "qv3]:" + kOutputPrompt + c.output_prompt_shown +
                             announcement(c.principal, c.output);
      // Only the beginning is compared, because what follows the announcement depends on how the
      // run fails. An output that is too short gives a shorter substr and a plain mismatch.
      EXPECT_EQ(outcome.output.substr(0, expected.size()), expected);
      EXPECT_EQ(outcome.output.find("too long"), std::string::npos);
    }
  }
}

// A newly opened file gets the lowest free descriptor, so with 1 and 2 closed it could become
// standard output or error, and messages would be written into it. Nothing can be read from the
// output here; the evidence is in the files.
TEST(SpineTest, ClosedOutputDescriptorsDoNotCatchFiles) {
  // With descriptor 1 and 2 closed, a file the program opens must not become its output.
  Invocation invocation;
  invocation.program = "/bin/sh";
  // The shell takes the first word after the script as $0, which is the program under test. exec
  // replaces the shell, so the status checked is the program's own.
  invocation.words = {"-c", "exec \"$0\" qv3 out EDITOR >&- 2>&-", default_program()};
  invocation.sets = {{"qv3", kSmallSet}};
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.status, 0);
  const auto expected = set_files("qv3", kSmallSet);
  // The output set is named "out", so the principal set must come through byte for byte; a message
  // caught by one of its files would show as a difference.
  for (const auto& [name, bytes] : expected) EXPECT_EQ(outcome.files.at(name), bytes) << name;
  expect_no_scratch_files(outcome);
  // Shows that the run got as far as writing its output set, so the checks above did not pass
  // merely because it stopped early.
  EXPECT_TRUE(outcome.files.count("out.b01"));
}

}  // namespace
}  // namespace kitprune::testing
