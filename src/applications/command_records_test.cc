/*
 * Runs the removal on small command files and compares the records left, the open channels, the
 * files and the output. A test puts its records on the scratch channel, calls remove, then reads
 * the channel to its end. The records come from an existing cmds.b02, which outlives the closing
 * of the channel, or go into a created scratch file, which does not; the tests of renaming and
 * deletion need the second way. Input that ends the process has its own parameterized suite, which
 * checks the exit status.
 */
#include "applications/command_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/text.h"
#include "records/record_file.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using ::kitprune::testing::exit_status_of;
using ::kitprune::testing::record;
using ::kitprune::testing::RecordTest;

// The field may have at most 4 characters: with 5 the unsigned subtraction would wrap. "25"
// becomes "  25", and an empty field four blanks.
std::string right_aligned(const std::string& field) {
  return std::string(4 - field.size(), ' ') + field;
}

// A command record: name field, 80 uninterpreted columns, the kind, 4 columns that are
// never looked at, the application number, and a tag that tells the records apart.
std::string command(const std::string& name, const std::string& kind, const std::string& number,
                    const std::string& tag) {
  // The neighbours of both fields are chosen to expose a shifted layout: "x" and "a,b-" do not
  // decode as numbers, and the "9999" right after column 108 would change the application number
  // if one column too many were read.
  return record(record(name, 16) + std::string(80, 'x') + right_aligned(kind) + "a,b-" +
                    right_aligned(number) + "9999" + tag,
                kB02Length);
}

std::string header(const std::string& count, const std::string& rest = "") {
  return record(right_aligned(count) + rest, kB02Length);
}

std::string joined(const std::vector<std::string>& records) {
  std::string bytes;
  for (const std::string& r : records) bytes += r;
  return bytes;
}

class CommandRecordsTest : public RecordTest {
 protected:
  // Runs before the base fixture is torn down, also when a failed assertion ended the test early.
  ~CommandRecordsTest() override {
    close_record_file(kCommandsScratch);
    close_record_file(kCommandsTemporary);
  }

  // An ASSERT here leaves only this helper, not the test that called it; the same holds for
  // fill_scratch.
  void open_scratch(const std::vector<std::string>& records) {
    write_file("cmds.b02", joined(records));
    ASSERT_TRUE(open_record_file("cmds.b02", kCommandsScratch, kB02Length, Opening::existing));
  }

  // The scratch channel filled record by record, as the run fills it.
  void fill_scratch(const std::vector<std::string>& records) {
    ASSERT_TRUE(create_scratch_file(kCommandsScratch, kB02Length));
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Record numbers start at 1. An empty list leaves a created file without records, which the
      // EmptyFile case relies on.
      write_record(kCommandsScratch, static_cast<int>(i + 1), FixedText(records[i], kB02Length));
    }
  }

  // Reads on to the end of the file whatever the header's count says, so records behind the count
  // show up too. An end for any reason other than a missing record fails the test.
  std::vector<std::string> scratch_records() {
    std::vector<std::string> records;
    FixedText buffer(kB02Length);
    for (int k = 1;; ++k) {
      const int status = read_record(kCommandsScratch, k, buffer, OnFailure::give_status);
      if (status != kDone) {
        EXPECT_EQ(status, kNoRecord);
        return records;
      }
      records.push_back(buffer.str());
    }
  }

  int remove(int application_number) {
    // Neither 0 nor 1, so a status that was never set would be noticed.
    int status = -99;
    remove_application_commands(kCommandsScratch, kCommandsTemporary, application_number, &status);
    return status;
  }

  // After a call that returned: only the scratch copy is open, the temporary copy is gone.
  void expect_temporary_gone() {
    // The one open channel is the scratch copy, so this has to run before that channel is closed.
    EXPECT_EQ(testing::open_channel_count(), 1);
    EXPECT_FALSE(file_exists("FOR051"));
  }
};

TEST_F(CommandRecordsTest, RemovesTheApplicationsCommandsAndRewritesTheCount) {
  const std::string kept_9 = command("MAIL", "25", "9", "kept 9");
  const std::string other_kind = command("LIST", "3", "12", "kind 3");
  // Six records, but the count covers five: the last one is not copied and disappears with the
  // rewrite. The two kept commands each match on one of kind and number only, and with the header
  // they make the new count 3.
  open_scratch({header("5", "old header rest"), command("EDIT", "25", "12", "drop 1"), kept_9,
                command("EDIT", "25", "12", "drop 2"), other_kind,
                command("BEHIND", "3", "1", "behind the count")});

  EXPECT_EQ(remove(12), 0);
  EXPECT_EQ(scratch_records(), (std::vector<std::string>{header("3"), kept_9, other_kind}));
  // Spelled out without the helper: 4 + 245 = 249 columns, with nothing left of the old header's
  // text.
  EXPECT_EQ(scratch_records()[0], "   3" + std::string(245, ' '));
  EXPECT_EQ(record_length_of(kCommandsScratch), kB02Length);
  EXPECT_EQ(output(), "");
  expect_temporary_gone();
}

TEST_F(CommandRecordsTest, KeepsOtherApplicationsAndOtherKinds) {
  // Blanks inside a field are skipped and a plus sign is accepted, so "2 6" is kind 26 and "1 2"
  // is application 12. A blank kind or number matches nothing here, and "250" and "120" must not
  // match on their first digits.
  const std::vector<std::string> commands = {
      command("A", "25", "12", "drop"),   command("B", "26", "12", "drop"),
      command("C", "25", "13", "keep"),   command("D", "26", "-12", "keep"),
      command("E", "24", "12", "keep"),   command("F", "27", "12", "keep"),
      command("G", "", "12", "keep"),     command("H", "25", "", "keep"),
      command("I", "+25", " 12", "drop"), command("J", "2 6", "1 2", "drop"),
      command("K", "250", "12", "keep"),  command("L", "26", "120", "keep"),
  };
  // A header and 12 commands make 13; four are dropped, which leaves 9.
  std::vector<std::string> records = {header("13")};
  std::vector<std::string> expected = {header("9")};
  for (const std::string& c : commands) {
    records.push_back(c);
    // The tag doubles as the expected result, so no command to be dropped may contain "keep".
    if (c.find("keep") != std::string::npos) expected.push_back(c);
  }
  open_scratch(records);
  EXPECT_EQ(remove(12), 0);
  EXPECT_EQ(scratch_records(), expected);
  expect_temporary_gone();
}

TEST_F(CommandRecordsTest, RemovingEveryCommandLeavesTheHeaderAlone) {
  // No command is written to the temporary copy, so its only record is the new header with count
  // 1.
  open_scratch({header("4", "rest"), command("A", "25", "7", ""), command("B", "26", "7", ""),
                command("C", "25", "7", "")});
  EXPECT_EQ(remove(7), 0);
  EXPECT_EQ(scratch_records(), (std::vector<std::string>{header("1")}));
  expect_temporary_gone();
}

struct UnchangedCase {
  const char* label;
  std::vector<std::string> records;
};

TEST_F(CommandRecordsTest, NothingToRemoveLeavesTheScratchCopyAsItWas) {
  // Would match application 12 if it were looked at, so its survival shows that the count limits
  // the search.
  const std::string behind = command("BEHIND", "25", "12", "behind the count");
  // Count 1 returns before the loop; 0 and -3 pass that test, but a loop starting at 2 does not
  // run for them either. In all cases the header keeps its text because it is not rewritten.
  const UnchangedCase cases[] = {
      {"header only", {header("1", "rest kept")}},
      {"header only, records behind the count", {header("1", "rest kept"), behind}},
      {"application without commands",
       {header("3", "rest kept"), command("A", "25", "9", ""), command("B", "3", "12", ""),
        behind}},
      {"count 0", {header("0", "rest"), behind}},
      {"negative count", {header("-3", "rest"), behind}},
      {"count 1 in a file without commands", {header("1")}},
  };
  for (const UnchangedCase& c : cases) {
    SCOPED_TRACE(c.label);
    open_scratch(c.records);
    EXPECT_EQ(remove(12), 0);
    EXPECT_EQ(scratch_records(), c.records);
    expect_temporary_gone();
    // Frees the channel for the next case; the file is read back only after the close.
    close_record_file(kCommandsScratch);
    EXPECT_EQ(read_file("cmds.b02"), joined(c.records));
    EXPECT_EQ(output(), "");
  }
}

TEST_F(CommandRecordsTest, TemporaryCopyThatCannotBeCreatedFailsWithMessage) {
  const std::vector<std::string> records = {header("2"), command("A", "25", "12", "")};
  open_scratch(records);
  // Set after the scratch copy is open, so that the creation of the temporary copy is what fails.
  fs_.fail_operation("create_new", 1, EACCES);
  EXPECT_EQ(remove(12), 1);
  EXPECT_EQ(output(), "Cannot open scratch file\r\n");
  EXPECT_EQ(scratch_records(), records);
  EXPECT_FALSE(file_exists("FOR051"));
}

TEST_F(CommandRecordsTest, WorksOnAFilledScratchChannel) {
  fill_scratch({header("3"), command("A", "26", "4", "drop"), command("B", "26", "5", "keep")});
  EXPECT_EQ(remove(4), 0);
  EXPECT_EQ(scratch_records(),
            (std::vector<std::string>{header("2"), command("B", "26", "5", "keep")}));
  // The temporary copy took the scratch copy's name and channel.
  const std::vector<std::string>& log = fs_.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "rename_noreplace FOR051 FOR041"), log.end());
  std::string name;
  ASSERT_TRUE(file_name_of(kCommandsScratch, &name));
  EXPECT_EQ(name, "FOR041");
  EXPECT_TRUE(file_exists("FOR041"));
  expect_temporary_gone();
  // A plain close deletes the file here: the copy that took over the channel is still a scratch
  // file.
  close_record_file(kCommandsScratch);
  EXPECT_FALSE(file_exists("FOR041"));
  EXPECT_FALSE(file_exists("FOR051"));
}

struct ErrorStopCase {
  const char* label;
  std::vector<std::string> records;
  std::string line_start;  // the error line begins so
  // An empty text is found in any output, so such a case checks only the start of the line.
  std::string words;       // and holds these words
};

class CommandRecordsErrorStopTest : public CommandRecordsTest,
                                    public ::testing::WithParamInterface<ErrorStopCase> {};

TEST_P(CommandRecordsErrorStopTest, EndsTheProcessAndDeletesTheScratchFiles) {
  const ErrorStopCase& c = GetParam();
  fill_scratch(c.records);
  ASSERT_TRUE(file_exists("FOR041"));
  EXPECT_EQ(exit_status_of([&] { remove(12); }), 255);
  EXPECT_EQ(output().rfind(c.line_start, 0), 0u) << output();
  EXPECT_NE(output().find(c.words), std::string::npos) << output();
  // The first line end is also the last two bytes: exactly one line was written.
  EXPECT_EQ(output().find("\r\n"), output().size() - 2) << output();
  // Unlike after a normal return, the scratch copy is closed as well.
  EXPECT_EQ(testing::open_channel_count(), 0);
  EXPECT_FALSE(file_exists("FOR041"));
  EXPECT_FALSE(file_exists("FOR051"));
}

// The first and third cases fail at records 4 and 3, after a command has gone to the temporary
// copy, so a partly written file must be deleted too. The empty file already fails at the read of
// record 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandRecordsErrorStopTest,
    ::testing::Values(
        ErrorStopCase{"CountLargerThanTheFile",
                      {header("4"), command("A", "25", "12", ""), command("B", "3", "1", "")},
                      "*ERR* IO-",
                      "end of file"},
        ErrorStopCase{"EmptyFile", {}, "*ERR* IO-", "end of file"},
        ErrorStopCase{"LettersInAKindField",
                      {header("3"), command("A", "3", "1", ""), command("B", "2x", "12", "")},
                      "*ERR* IO-07 ",
                      ""},
        ErrorStopCase{"LettersInANumberField",
                      {header("2"), command("A", "25", "1a", "")},
                      "*ERR* IO-07 ",
                      ""},
        ErrorStopCase{"LettersInTheHeader",
                      {header("2a"), command("A", "25", "12", "")},
                      "*ERR* IO-07 ",
                      ""}),
    [](const ::testing::TestParamInfo<ErrorStopCase>& info) {
      // Becomes part of the test's name, so labels must be unique and hold only letters and
      // digits.
      return std::string(info.param.label);
    });

}  // namespace
}  // namespace kitprune
