#include "console/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::exit_status_of;
using testing::kReturned;

class ConsoleTest : public testing::RecordTest {};

TEST_F(ConsoleTest, LinesAndPromptsAreTheBytesAsGiven) {
  write_line("\a");
  write_line("");
  write_line("  x  ");
  write_prompt("Name:");
  EXPECT_EQ(output(), "\a\r\n\r\n  x  \r\n Name:");
}

TEST_F(ConsoleTest, FixedMessages) {
  // Codes 0 and 7 lie outside 1 to 6 and give a blank text, which show_line cuts to nothing, so
  // just the line end remains.
  const std::vector<std::string> expected = {
      "\r\n",
      "Cannot open scratch file\r\n",
      "Working ...\r\n",
      "Program aborted.\r\n",
      "Ambiguous expressions:\r\n",
      "Someone is using output binary files\r\n",
      "Too many elements for dimensions of vectors\r\n",
      "\r\n",
  };
  for (int code = 0; code <= 7; ++code) show_fixed_message(code);
  std::string all;
  for (const std::string& line : expected) all += line;
  EXPECT_EQ(output(), all);
  EXPECT_EQ(fixed_message_text(2).size(), 80u);
}

struct MessageCase {
  int code;
  std::string t;
  std::string line;  // without CR LF
};

class MessageTest : public testing::RecordTest,
                    public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageTest, ComposesTheLine) {
  const MessageCase& c = GetParam();
  show_message(c.code, c.t);
  EXPECT_EQ(output(), c.line + "\r\n");
}

const std::string k80(80, 'n');
// The letter changes at 300, so the cut at 512 must leave 300 a's and 212 b's.
const std::string k600 = std::string(300, 'a') + std::string(300, 'b');

// Codes 7, 11 and 12 cut the argument before adding their suffix; without that, an 80-wide name
// would put blanks ahead of ".b0#". The labels of codes 4 and 13 follow the argument uncut, so its
// blanks stay. A final byte such as \xe9 is not significant and goes with the tail.
INSTANTIATE_TEST_SUITE_P(
    Codes, MessageTest,
    ::testing::Values(MessageCase{1, FixedText("qv3.b01", 80).str(), "Missing file qv3.b01"},
                      MessageCase{1, "  qv3.b01", "Missing file   qv3.b01"},
                      MessageCase{2, "out.b03", "Cannot open file out.b03"},
                      MessageCase{3, "out.b03   ", "Cannot delete file out.b03"},
                      MessageCase{4, "AB  ", "AB  (warning: short name command)"},
                      MessageCase{5, "AB", "AB(warning: short name menu)"},
                      MessageCase{6, "AB", "AB(warning: short name)"},
                      MessageCase{7, FixedText("kitprune", 80).str(), "# kitprune V.1.0 #"},
                      MessageCase{8, "x", "Log file x"},
                      MessageCase{9, k80, "Removing application " + k80},
                      MessageCase{10, "x", "Cannot copy logic units x"},
                      MessageCase{11, FixedText("qv3", 80).str(), "Principal binary files qv3.b0#"},
                      MessageCase{12, "nam\xe9", "Output binary files nam.b0#"},
                      MessageCase{13, std::string(16, ' '), std::string(16, ' ') + "(comando)"},
                      MessageCase{14, "MAIN            ", "MAIN            (menu)"},
                      MessageCase{0, k600, k600.substr(0, 512)}, MessageCase{99, "other", "other"},
                      // Insignificant characters inside the text stay; only the tail is cut.
                      MessageCase{0, "a\tb\x7f\t ", "a\tb"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) {
      // Codes 0 and 1 occur twice, so the index is needed to keep the test names unique.
      return "Code" + std::to_string(info.param.code) + "_" + std::to_string(info.index);
    });

TEST_F(ConsoleTest, ReadLineTable) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // answers in an 8-character text
  };
  // A CR is dropped only directly before the LF: "ab\r\r\n" counts 4 bytes, loses one and keeps
  // "ab\r". Input that ends without an LF still gives its last line. In "tab\there!" the tab
  // counts as one byte, so the eighth is the last "e" and "!" is cut. The Ctrl-Z literal is split
  // because "cd" would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"abc\n", {"abc     "}},
      {"\n", {"        "}},
      {"0123456789ab\n", {"01234567"}},
      {"ab\r\ncd\n", {"ab      ", "cd      "}},
      {"a\rb\n", {"a\rb     "}},
      {"ab\r\r\n", {"ab\r     "}},
      {"last", {"last    "}},
      {"tab\there!\n", {"tab\there"}},
      {"\n\nx\n", {"        ", "        ", "x       "}},
      {"ab\x1a"
       "cd\nef\n",
       {"ab      "}},  // redirected: the line is read, the rest ends
  };
  for (const Case& c : cases) {
    set_input(c.input);
    for (const std::string& expected : c.lines) {
      // The old text fills all 8 places, so a byte left over from it would show.
      FixedText answer("previous", 8);
      ASSERT_EQ(exit_status_of([&] { read_line(answer); }), kReturned) << c.input;
      EXPECT_EQ(answer.str(), expected) << c.input;
    }
    // One read past the expected lines must stop. In the Ctrl-Z row input_ended causes this
    // although "cd" and "ef" were never read; end_process then clears that flag and the read-ahead
    // for the next row.
    FixedText answer(8);
    EXPECT_EQ(exit_status_of([&] { read_line(answer); }), 255) << c.input;
    EXPECT_TRUE(output().ends_with("*ERR* IO-09 end of file on standard input\r\n")) << c.input;
    fs_.output.clear();
  }
}

TEST_F(ConsoleTest, LinesKeepTheirFirst1024Characters) {
  // The answer is wider than 1024, so the cut seen is the reader's own. The other 476 bytes must
  // still be consumed, or the second read would return them instead of "next".
  set_input(std::string(1500, 'x') + "\nnext\n");
  FixedText answer(2000);
  read_line(answer);
  EXPECT_EQ(significant_length(answer.view()), 1024);
  read_line(answer);
  EXPECT_EQ(answer.view().substr(0, 5), "next ");
}

TEST_F(ConsoleTest, CtrlZFromTheKeyboardEndsTheInputAtOnce) {
  set_input("ab\x1a\n", /*keyboard=*/true);
  FixedText answer(8);
  EXPECT_EQ(exit_status_of([&] { read_line(answer); }), 255);
  EXPECT_EQ(output(), "*ERR* IO-09 end of file on standard input\r\n");
}

TEST_F(ConsoleTest, StopsWriteTheirLineAndRunTheEndOfTheProcess) {
  int action_runs = 0;
  const EndOfProcess before = set_end_of_process([&] { ++action_runs; });
  EXPECT_EQ(exit_status_of([] { stop_with_text("1"); }), 255);
  EXPECT_EQ(output(), "1\r\n");
  EXPECT_EQ(action_runs, 1);
  fs_.output.clear();
  EXPECT_EQ(exit_status_of([] { error_stop("IO", 9, "write refused"); }), 255);
  EXPECT_EQ(output(), "*ERR* IO-09 write refused\r\n");
  EXPECT_EQ(action_runs, 2);
  EXPECT_EQ(exit_status_of([] { end_process(0); }), 0);
  EXPECT_EQ(action_runs, 3);
  set_end_of_process(before);
}

// Output that does not arrive is a failure: an error stop at the flush that finds it, the
// reason on standard error, no further output; at the end it makes the exit status 255.
TEST_F(ConsoleTest, LostOutputIsAnErrorStopWithItsReason) {
  struct Case {
    int error;
    bool at_the_end;
  };
  int lost_runs = 0;
  const EndOfProcess before = set_end_of_process([&] { ++lost_runs; });
  for (const Case c : {Case{ENOSPC, false}, Case{EPIPE, false}, Case{ENOSPC, true}}) {
    SCOPED_TRACE(c.error);
    fs_.error_output.clear();
    fs_.console_write_error = c.error;
    lost_runs = 0;
    write_line("lost");
    const int status = exit_status_of([&] {
      if (c.at_the_end) end_process(0);
      flush_console();
    });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(lost_runs, 1);
    EXPECT_EQ(fs_.error_output,
              "kitprune: write error on standard output: " + error_text(c.error) + "\n");
    fs_.console_write_error = 0;
    EXPECT_EQ(output(), "") << "the lost line is not sent again";
  }
  // A process that goes on (as a test's does) writes again.
  write_line("seen");
  EXPECT_EQ(output(), "seen\r\n");
  set_end_of_process(before);
}

TEST_F(ConsoleTest, AnInterruptIsActedOnAtTheNextConsoleOperation) {
  fs_.interrupt_at_call(1, SIGTERM);
  // The simulated signal arrives with the next file-system call; reach one.
  FileInfo info;
  directories().stat_path(".", true, &info);
  // The check comes before the text is buffered, so the line never gets out. error_stop sets the
  // ending flag while it writes its own line, which keeps the same signal from stopping it again.
  EXPECT_EQ(exit_status_of([] { write_line("never shown"); }), 255);
  EXPECT_EQ(output(), "*ERR* KO-02 interrupted by SIGTERM\r\n");
  fs_.clear_interrupt();
}

}  // namespace
}  // namespace kitprune
