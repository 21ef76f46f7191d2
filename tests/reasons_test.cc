// What a failed run says on standard error: one line that names the file and the reason,
// beside the messages on standard output, which stay as they are. Output that cannot be
// written is a failure too. Permission cases run the program as an unprivileged user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

// Applications 7 and 9; the ".b02" holds a header and five commands, six records.
const std::string kSet =
    "b01 CATALOGUE\n"
    "app 7 EDITOR Text editor\n"
    "app 9 MAILER Mail\n"
    "menu MAIN Main menu\n"
    "b04 LOGIC\n"
    "b06 TABLE\n";
const std::string kCommands =
    "cmd EDIT 25 7\n"
    "cmd MAIL 25 9\n"
    "cmd HELP 3 7\n"
    "cmd PRINT 25 9\n"
    "cmd SPOOL 26 9\n";
const std::string kAbort = "\a\r\nProgram aborted.\r\n1\r\n";

std::string announcement(const std::string& principal, const std::string& output) {
  return "# kitprune V.1.0 #\r\nPrincipal binary files " + principal +
         ".b0#\r\nOutput binary files " + output + ".b0#\r\nWorking ...\r\n";
}

// The user the permission cases run as: nobody, where the tests run as root.
struct User {
  int uid = -1;
  int gid = -1;
};
User unprivileged_user() {
  const passwd* entry = getpwnam("nobody");
  if (geteuid() != 0 || entry == nullptr || entry->pw_uid == 0) return {};
  return {static_cast<int>(entry->pw_uid), static_cast<int>(entry->pw_gid)};
}

// The files of the set `base` (its members) among those the run left.
std::map<std::string, std::string> set_of_files(const Outcome& outcome, const std::string& base) {
  std::map<std::string, std::string> set;
  for (const auto& [name, bytes] : outcome.files) {
    if (name.rfind(base + ".b0", 0) == 0) set[name] = bytes;
  }
  return set;
}

// Nothing of the run's own left behind: no scratch file, no hidden staging file.
void expect_no_files_of_the_run(const Outcome& outcome) {
  for (const auto& [name, bytes] : outcome.files) {
    const std::string last = std::filesystem::path(name).filename().string();
    EXPECT_NE(last.rfind('.', 0), 0u) << "staging file left: " << name;
    EXPECT_NE(last.rfind("FOR0", 0), 0u) << "scratch file left: " << name;
  }
}

void change_mode(const std::string& path, mode_t mode) {
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

// ---------------------------------------------------------------------------------------
// Refusals and malformed files: the message on standard output, the reason on standard
// error, and no file of the sets changed.

struct RefusalCase {
  const char* name;
  bool unprivileged;  // run as another user than root, so that permissions bind
  std::vector<std::string> words;
  std::string description;                  // of the principal set, under words[0]
  std::map<std::string, std::string> more;  // more files placed before the run
  std::function<void(const std::string& directory)> prepare;
  std::string after_announcement;
  // The line on standard error, without "kitprune: "; "{dir}" stands for the run's
  // directory, "{user}" for the user it runs as.
  std::string reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, GivesTheMessageAndTheReason) {
  const RefusalCase& c = GetParam();
  Invocation invocation;
  invocation.words = c.words;
  invocation.sets = {{c.words[0], c.description}};
  invocation.files = c.more;
  invocation.prepare = c.prepare;
  for (const char* channel : {"40", "41", "50", "51"}) invocation.environment[channel] = {};
  if (c.unprivileged) {
    const User user = unprivileged_user();
    if (user.uid < 0) GTEST_SKIP() << "running as another user needs root and a user nobody";
    invocation.user = user.uid;
    invocation.group = user.gid;
    Invocation probe = invocation;
    probe.words = {"--version"};
    probe.prepare = nullptr;
    const Outcome probed = run_in_fresh_directory(probe);
    if (probed.status != 0) {
      GTEST_SKIP() << "the program cannot be run as user " << user.uid << ": " << probed.failure
                   << probed.errors;
    }
  }
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, announcement(c.words[0], c.words[1]) + c.after_announcement);
  std::string reason = c.reason;
  const std::string user = "user nobody (uid " + std::to_string(invocation.user) + ")";
  for (const auto& [mark, text] :
       {std::pair<std::string, std::string>{"{dir}", outcome.directory}, {"{user}", user}}) {
    if (const std::size_t at = reason.find(mark); at != std::string::npos) {
      reason.replace(at, mark.size(), text);
    }
  }
  EXPECT_EQ(outcome.errors, "kitprune: " + reason + "\n");
  EXPECT_EQ(outcome.status, 255);
  // The principal set as it was, and nothing written beside it.
  std::map<std::string, std::string> expected = set_files(c.words[0], c.description);
  for (const auto& [name, bytes] : c.more) expected[name] = bytes;
  EXPECT_EQ(outcome.files, expected);
  expect_no_files_of_the_run(outcome);
}

const std::string kRemoving = "Removing application EDITOR\r\n";

INSTANTIATE_TEST_SUITE_P(
    Reasons, RefusalTest,
    ::testing::Values(
        // A file that exists but may not be read is still "Missing file", with the reason.
        RefusalCase{"UnreadableCommandsFile",
                    true,
                    {"qv3", "out", "EDITOR"},
                    kSet + kCommands,
                    {},
                    [](const std::string& d) { change_mode(d + "/qv3.b02", 0); },
                    "Missing file qv3.b02\r\n" + kAbort,
                    "qv3.b02: Permission denied"},
        RefusalCase{"UnsearchableSetDirectory",
                    true,
                    {"sets/qv3", "out", "EDITOR"},
                    kSet + kCommands,
                    {},
                    [](const std::string& d) { change_mode(d + "/sets", 0600); },
                    "Missing file sets/qv3.b01\r\n" + kAbort,
                    "sets/qv3.b01: Permission denied"},
        RefusalCase{"UnwritableWorkingDirectory",
                    true,
                    {"qv3", "out", "EDITOR"},
                    kSet + kCommands,
                    {},
                    [](const std::string& d) { change_mode(d, 0555); },
                    "Cannot open scratch file\r\n" + kAbort,
                    "FOR040: scratch file: {user} may not write the current directory ({dir})"},
        RefusalCase{"NewOutputInAnUnwritableDirectory",
                    true,
                    {"qv3", "locked/out", "EDITOR"},
                    kSet + kCommands,
                    {{"locked/note", "x"}},
                    [](const std::string& d) { change_mode(d + "/locked", 0555); },
                    kRemoving + "Cannot open file locked/out.b01\r\n" + kAbort,
                    "locked/out.b01: Permission denied"},
        RefusalCase{"OldOutputInAnUnwritableDirectory",
                    true,
                    {"qv3", "locked/out", "EDITOR"},
                    kSet + kCommands,
                    {{"locked/out.b01", std::string(82, ' ')}},
                    [](const std::string& d) { change_mode(d + "/locked", 0555); },
                    kRemoving + "Cannot delete file locked/out.b01\r\n" + kAbort,
                    "locked/out.b01: Permission denied"},
        RefusalCase{"ReadOnlyOutputFile",
                    false,
                    {"qv3", "out", "EDITOR"},
                    kSet + kCommands,
                    {{"out.b01", std::string(82, ' ')}},
                    [](const std::string& d) { change_mode(d + "/out.b01", 0444); },
                    kRemoving + "Cannot delete file out.b01\r\n" + kAbort,
                    "out.b01: read-only file"},
        // Malformed principal files: where, and what is wrong there.
        RefusalCase{"PartialLastRecord",
                    false,
                    {"qv3", "out", "EDITOR"},
                    kSet + kCommands + "cut b01 70\n",
                    {},
                    nullptr,
                    kAbort,
                    "qv3.b01: 12 bytes after the last whole record of 82"},
        RefusalCase{"CountBeyondTheRecords",
                    false,
                    {"qv3", "out", "EDITOR"},
                    kSet + "count b02 9\n" + kCommands,
                    {},
                    nullptr,
                    kRemoving + "*ERR* IO-09 end of file: record 7 of FOR041\r\n",
                    "qv3.b02: record 1: count 9 but 6 records"},
        RefusalCase{"BadNumberInACommandKind",
                    false,
                    {"qv3", "out", "EDITOR"},
                    kSet + "cmd EDIT 25 7\ncmd MAIL 25 9\ncmd BROKEN \"2x  \" 7\n",
                    {},
                    nullptr,
                    kRemoving + "*ERR* IO-07 bad number field\r\n",
                    "qv3.b02: record 4: bad number in columns 97-100"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Both streams into one pipe (2>&1): every line comes in the order it was made, a reason
// right after the message it explains, as on a terminal. Each failure says why on standard
// error: a refused command line, a missing file, an answer too long, an input that ended.
struct OrderCase {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  std::string description;  // of the set qv3
  std::string merged;       // both streams as one
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, ReasonsComeRightAfterTheirMessagesThroughOnePipe) {
  const OrderCase& c = GetParam();
  Invocation invocation;
  invocation.program = "/bin/sh";
  invocation.words = {"-c", "\"$0\" \"$@\" 2>&1", default_program()};
  invocation.words.insert(invocation.words.end(), c.words.begin(), c.words.end());
  invocation.input = c.input;
  invocation.sets = {{"qv3", c.description}};
  for (const char* channel : {"40", "41", "50", "51"}) invocation.environment[channel] = {};
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, c.merged);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.status, 255);
}

const std::string kListed =
    "   7EDITOR              Text editor\r\n   9MAILER              Mail\r\n";
const std::string kAsked = " Name of application you want remove (case sensitive):";

INSTANTIATE_TEST_SUITE_P(
    Reasons, OrderTest,
    ::testing::Values(
        OrderCase{"RefusedOption",
                  {"qv3", "--dry-run", "EDITOR"},
                  "",
                  kSet + kCommands,
                  "Command-line word 2 is an option, not a name: --dry-run (see kitprune "
                  "--help)\r\nkitprune: command-line word 2: --dry-run: an option where a name "
                  "belongs (--help, -h and --version come alone)\n1\r\n"},
        OrderCase{"MissingFile",
                  {"qv3", "out", "EDITOR"},
                  "",
                  kSet + kCommands + "missing b01\n",
                  announcement("qv3", "out") +
                      "Missing file qv3.b01\r\nkitprune: qv3.b01: No such file or directory\n" +
                      kAbort},
        // A note, then the failure's own reason, each after its line.
        OrderCase{"NoteThenMissingFile",
                  {"qv3", "out", "EDITR", "EDITOR"},
                  "",
                  kSet + kCommands + "missing b03\n",
                  announcement("qv3", "out") +
                      "Removing application EDITR\r\nkitprune: EDITR: no application of that "
                      "name\nRemoving application EDITOR\r\nMissing file qv3.b03\r\nkitprune: "
                      "qv3.b03: No such file or directory\n" +
                      kAbort},
        OrderCase{"AnswerTooLong",
                  {},
                  std::string(80, 'q') + "\n",
                  kSet + kCommands,
                  " Name without extension of principal binary files[qv3]:Answer is too long: "
                  "names are at most 79 bytes\r\nkitprune: standard input: an answer of 80 "
                  "bytes: a name is never cut\n1\r\n"},
        OrderCase{"InputEndsAtAQuestion",
                  {"qv3", "out"},
                  "",
                  kSet + kCommands,
                  announcement("qv3", "out") + kListed + kAsked +
                      "kitprune: standard input: it ended before the answer to the "
                      "question\n*ERR* IO-09 end of file on standard input\r\n"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// A run in which nothing goes wrong writes nothing on standard error, also as another user.
TEST(ReasonsTest, NoneForARunThatSucceeds) {
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "root");
    Invocation invocation;
    invocation.words = {"qv3", "out"};
    invocation.input = "EDITOR\nNOSUCH\n\n";
    invocation.sets = {{"qv3", kSet + kCommands}};
    if (unprivileged) {
      const User user = unprivileged_user();
      if (user.uid < 0) continue;
      invocation.user = user.uid;
      invocation.group = user.gid;
    }
    const Outcome outcome = run_in_fresh_directory(invocation);
    if (unprivileged && outcome.status == 127) continue;  // the binary is out of its reach
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.files.count("out.b01"), 1u);
    expect_no_files_of_the_run(outcome);
  }
}

// Out of descriptors (every limit from one that cannot start the program to one that
// runs), a run on a clean set gives the true reason, never one of an unfinished
// replacement: no record stands. The set stays as it was unless the run ends 0.
TEST(ReasonsTest, TooFewDescriptorsAreNoUnfinishedReplacement) {
  bool ran = false;
  for (int limit = 3; limit <= 16 && !ran; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.words = {"-c",
                        "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                        default_program(),
                        "qv3",
                        "qv3",
                        "EDITOR"};
    invocation.sets = {{"qv3", kSet + kCommands}};
    const Outcome outcome = run_in_fresh_directory(invocation);
    if (outcome.failure.starts_with("cannot start")) continue;  // too few for the shell
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.errors.find("unfinished"), std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.errors.find("earlier run"), std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.files.count(".qv3.kitprune-commit"), 0u);
    ran = outcome.status == 0;
    if (!ran) {
      EXPECT_EQ(set_of_files(outcome, "qv3"), set_files("qv3", kSet + kCommands)) << outcome.errors;
    }
  }
  EXPECT_TRUE(ran) << "no limit up to 16 descriptors lets the run through";
}

// Every file-system call of a run up to its commit, made to fail in turn: a run that fails
// gives exactly one reason, a run that copes with the failure gives none.
TEST(ReasonsTest, EveryRefusedCallBeforeTheCommitGivesOneReason) {
  const std::string runner =
      (std::filesystem::path(default_program()).parent_path() / "tests" / "fault_runner").string();
  ASSERT_TRUE(std::filesystem::exists(runner)) << "build fault_runner first";
  Invocation invocation;
  invocation.program = runner;
  invocation.words = {"qv3", "out", "EDITOR"};
  invocation.sets = {{"qv3", kSet + kCommands}};
  for (const char* channel : {"40", "41", "50", "51"}) invocation.environment[channel] = {};
  Invocation probe = invocation;
  probe.environment["KITPRUNE_COUNT_FILE"] = "calls.log";
  const Outcome probed = run_in_fresh_directory(probe);
  ASSERT_EQ(probed.failure, "");
  ASSERT_EQ(probed.status, 0) << probed.output;
  ASSERT_EQ(probed.errors, "");
  // The log: "calls N", then one "operation subject" line per call.
  std::vector<std::string> calls;
  std::istringstream log(probed.files.at("calls.log"));
  std::string line;
  std::getline(log, line);
  while (std::getline(log, line)) calls.push_back(line.substr(0, line.find(' ')));
  // The commit point: the first move into place (the record written before it decides it).
  std::size_t commit = 0;
  for (std::size_t i = 0; i < calls.size() && commit == 0; ++i) {
    if (calls[i] == "rename" || calls[i] == "exchange") commit = i + 1;
  }
  ASSERT_GT(commit, 1u) << "no commit in the run";
  for (std::size_t n = 1; n < commit; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + ": " + calls[n - 1]);
    invocation.environment["KITPRUNE_FAIL_CALL"] = std::to_string(n);
    invocation.environment["KITPRUNE_FAIL_ERRNO"] = "EIO";
    const Outcome outcome = run_in_fresh_directory(invocation);
    ASSERT_EQ(outcome.failure, "");
    if (outcome.status == 0) {
      // Coped with; a leftover that could not be looked for is a warning, one line.
      if (calls[n - 1] == "list_directory_of") {
        EXPECT_EQ(outcome.errors.rfind("kitprune: ", 0), 0u) << outcome.errors;
        EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << outcome.errors;
      } else {
        EXPECT_EQ(outcome.errors, "");
      }
      continue;
    }
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.errors.rfind("kitprune: ", 0), 0u) << outcome.errors;
    EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << outcome.errors;
  }
}

// ---------------------------------------------------------------------------------------
// Lost output: a full disk or a reader that has gone is an error stop with status 255 and
// the reason on standard error.

struct LostOutputCase {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  bool to_full_disk;   // else to a pipe that nobody reads
  bool set_untouched;  // the loss is found before anything is written
};

void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }

class LostOutputTest : public ::testing::TestWithParam<LostOutputCase> {};

TEST_P(LostOutputTest, IsAFailureWithItsReason) {
  const LostOutputCase& c = GetParam();
  Invocation invocation;
  invocation.words = c.words;
  invocation.input = c.input;
  invocation.sets = {{"qv3", kSet + kCommands}};
  for (const char* channel : {"40", "41", "50", "51"}) invocation.environment[channel] = {};
  if (c.to_full_disk) {
    invocation.output_file = "/dev/full";
  } else {
    invocation.output_closed = true;
  }
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.signal, 0) << "a reader that has gone must not kill the program";
  EXPECT_EQ(outcome.errors, std::string("kitprune: write error on standard output: ") +
                                std::strerror(c.to_full_disk ? ENOSPC : EPIPE) + "\n");
  if (c.set_untouched) {
    EXPECT_EQ(outcome.files, set_files("qv3", kSet + kCommands));
  }
  expect_no_files_of_the_run(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LostOutputTest,
    ::testing::Values(
        LostOutputCase{"HelpToAFullDisk", {"--help"}, "", true, true},
        LostOutputCase{"ShortHelpToAClosedPipe", {"-h"}, "", false, true},
        LostOutputCase{"VersionToAFullDisk", {"--version"}, "", true, true},
        LostOutputCase{"VersionToAClosedPipe", {"--version"}, "", false, true},
        // The first prompt must be seen before an answer is read.
        LostOutputCase{"PromptToAFullDisk", {}, "qv3\nout\nEDITOR\n\n", true, true},
        LostOutputCase{"PromptToAClosedPipe", {"qv3", "out"}, "EDITOR\n\n", false, true},
        // The console is flushed before the commit: lost output writes no set.
        LostOutputCase{"RemovalToAFullDisk", {"qv3", "out", "EDITOR"}, "", true, true},
        LostOutputCase{"RemovalToAClosedPipe", {"qv3", "out", "EDITOR"}, "", false, true},
        LostOutputCase{"InPlaceRemovalToAFullDisk", {"qv3", "qv3", "EDITOR"}, "", true, true}),
    [](const ::testing::TestParamInfo<LostOutputCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kitprune::testing
