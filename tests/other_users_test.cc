// Runs of one user against files that a process of another user holds open. Only root can
// start processes of other users; elsewhere these tests are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>

#include "harness.h"

namespace kitprune::testing {
namespace {

// Three users none of which is root: the holder of the open file, the one who runs
// kitprune, and one who owns files and takes part in nothing.
constexpr int kHolder = 65534;
constexpr int kRunner = 4242;
constexpr int kBystander = 4243;

const std::string kSet =
    "app 7 EDITOR text editor\n"
    "cmd EDIT 25 7\n"
    "cmd LIST 25 2\n"
    "menu MAIN\n";
// The output set that a run would replace: another set, so that a change shows.
const std::string kOldOutput =
    "app 2 VIEWER text viewer\n"
    "cmd SHOW 25 2\n"
    "menu OTHER\n";

std::string as_user(int uid) {
  const std::string id = std::to_string(uid);
  std::string words = "setpriv --reuid=";
  words.append(id).append(" --regid=").append(id).append(" --clear-groups");
  return words;
}

struct Case {
  const char* name;
  std::map<std::string, int> owners;  // output files by owner; the others stay root's
  std::string held;                   // the file the holder keeps open, empty for none
  std::string expected_tail;          // standard output after the announcement
  std::string expected_reason;        // a line on standard error, empty for none
  bool replaced;                      // the output set is the new one afterwards
  // The runner sees only its own processes under /proc, not even the others' numbers.
  bool hidden_processes = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The runner runs "qv3 out EDITOR" in a directory that every user may write, holding the
// set qv3 and an older set out whose files are writable by all.
Outcome run_case(const Case& c) {
  std::string script = "chmod 0777 . && chmod 0666 out.b0* || exit 120\n";
  for (const auto& [file, uid] : c.owners) {
    script.append("chown ").append(std::to_string(uid)).append(" ").append(file);
    script.append(" || exit 120\n");
  }
  if (!c.held.empty()) {
    // The holder opens the file and then says so by a file of its own.
    script.append(as_user(kHolder))
        .append(" sh -c 'exec 3<\"$1\" && : >held && exec sleep 30' sh ")
        .append(c.held)
        .append(" </dev/null >/dev/null 2>&1 &\nholder=$!\n")
        .append("n=0; while [ ! -e held ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n")
        .append("[ -e held ] || exit 121\nrm -f held\n");
  }
  if (c.hidden_processes) {
    // A /proc of its own for the run, in a mount namespace of its own.
    script.append("unshare -m sh -c 'mount -t proc -o hidepid=2 proc /proc || exit 122\n")
        .append(as_user(kRunner))
        .append(" \"$0\" qv3 out EDITOR' \"$0\"\nstatus=$?\n");
  } else {
    script.append(as_user(kRunner)).append(" \"$0\" qv3 out EDITOR\nstatus=$?\n");
  }
  script.append("[ -z \"$holder\" ] || kill $holder\nexit $status\n");
  Invocation invocation;
  invocation.program = "/bin/sh";
  invocation.words = {"-c", script, default_program()};
  invocation.sets = {{"qv3", kSet}, {"out", kOldOutput}};
  return run_in_fresh_directory(invocation);
}

class OtherUsersTest : public ::testing::TestWithParam<Case> {};

TEST_P(OtherUsersTest, AFileHeldByAnotherUserIsNotReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run processes of other users";
  if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not installed";
  }
  const Case& c = GetParam();
  const Outcome outcome = run_case(c);
  ASSERT_EQ(outcome.failure, "");
  ASSERT_NE(outcome.status, 120) << "cannot prepare the files";
  ASSERT_NE(outcome.status, 121) << "the holder did not open " << c.held;
  if (outcome.status == 122) GTEST_SKIP() << "cannot mount a /proc of its own";
  const std::string announcement =
      "# kitprune V.1.0 #\r\nPrincipal binary files qv3.b0#\r\nOutput binary files "
      "out.b0#\r\nWorking ...\r\nRemoving application EDITOR\r\n";
  EXPECT_EQ(outcome.output, announcement + c.expected_tail) << outcome.errors;
  EXPECT_EQ(outcome.status, c.replaced ? 0 : 255);
  const auto old_output = set_files("out", kOldOutput);
  const auto principal = set_files("qv3", kSet);
  for (const auto& [name, bytes] : principal) EXPECT_EQ(outcome.files.at(name), bytes) << name;
  if (c.replaced) {
    EXPECT_NE(outcome.files.at("out.b01"), old_output.at("out.b01"));
  } else {
    for (const auto& [name, bytes] : old_output) EXPECT_EQ(outcome.files.at(name), bytes) << name;
  }
  EXPECT_EQ(outcome.files.size(), principal.size() + old_output.size());
  if (c.expected_reason.empty()) {
    EXPECT_EQ(outcome.errors.find("kitprune: "), std::string::npos) << outcome.errors;
  } else {
    EXPECT_NE(outcome.errors.find("kitprune: " + c.expected_reason + "\n"), std::string::npos)
        << outcome.errors;
  }
  // A check that could not tell claims no holder.
  if (c.expected_reason.find("cannot tell") != std::string::npos) {
    EXPECT_EQ(outcome.errors.find("in use by another process"), std::string::npos)
        << outcome.errors;
  }
}

const std::string kInUse = "Someone is using output binary files\r\n1\r\n";
const std::string kCannotDelete = "Cannot delete file out.b01\r\n\a\r\nProgram aborted.\r\n1\r\n";
// The runner may take no lease, and cannot see what the other users' processes hold: the
// reason says that it cannot tell, and why, and names no holder.
const std::string kCannotTell =
    ": cannot tell whether another process has it open: no lease on a file of another owner, "
    "and the open files of other users' processes cannot be seen (Permission denied)";
const std::string kHidden =
    ": cannot tell whether another process has it open: no lease on a file of another owner, "
    "and /proc hides the processes of other users";

INSTANTIATE_TEST_SUITE_P(
    Holders, OtherUsersTest,
    ::testing::Values(
        // The runner owns everything: its lease tells the truth either way.
        Case{"RunnerOwnsAllNothingHeld",
             {{"out.b01", kRunner},
              {"out.b02", kRunner},
              {"out.b03", kRunner},
              {"out.b04", kRunner},
              {"out.b05", kRunner},
              {"out.b06", kRunner}},
             "",
             "",
             "",
             true},
        // The lease is refused: the holder is there, and the reason says just that.
        Case{"RunnerOwnsTheHeldB03",
             {{"out.b03", kRunner}},
             "out.b03",
             kInUse,
             "out.b03: in use by another process",
             false},
        // Not the owner, the runner gets no lease and cannot see the holder's descriptors.
        Case{"HolderOwnsTheHeldB03",
             {{"out.b03", kHolder}},
             "out.b03",
             kInUse,
             "out.b03" + kCannotTell,
             false},
        // Nobody holds anything, but the runner cannot know it.
        Case{"HolderOwnsTheB03NobodyHolds",
             {{"out.b03", kHolder}},
             "",
             kInUse,
             "out.b03" + kCannotTell,
             false},
        Case{"BystanderOwnsTheHeldB03",
             {{"out.b03", kBystander}},
             "out.b03",
             kInUse,
             "out.b03" + kCannotTell,
             false},
        Case{"HolderOwnsTheHeldB01",
             {{"out.b01", kHolder}, {"out.b03", kRunner}},
             "out.b01",
             kCannotDelete,
             "out.b01" + kCannotTell,
             false},
        // No process of another user is listed at all: the run cannot know what it misses.
        Case{"ProcessesOfOthersHidden",
             {{"out.b03", kBystander}},
             "out.b03",
             kInUse,
             "out.b03" + kHidden,
             false,
             true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kitprune::testing
