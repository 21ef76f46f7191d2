// Where a set cannot be written (a read-only file system, another user's set), kitset's
// plan and undo --show say so, with the reason the run gives, and agree with what the run
// and undo then do: a plan that writes is a run that writes, an undo that is possible is
// an undo that is made.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

const std::string kSet =
    "b01 CATALOGUE\n"
    "app 7 EDITOR Text editor\n"
    "app 9 MAILER Mail\n"
    "app 11 PRINTER Print\n"
    "menu MAIN Main menu\n"
    "b04 LOGIC\n"
    "b06 TABLE\n"
    "cmd EDIT 25 7\n"
    "cmd MAIL 25 9\n"
    "cmd PRINT 25 11\n";

enum class Where { writable, read_only_file_system, another_users_set, another_users_files };

struct WritableCase {
  const char* name;
  Where where;
  // What the reasons of the run, of the plan and of undo --show hold; "" where the set can
  // be written.
  std::string reason;
  // The run's reason, whole (the plan's run names the set from its own directory). In both,
  // "{user}" stands for the user nobody.
  std::string run_line;
  // Why undo --show refuses, where it is not for the set's writability.
  std::string undo_reason;
};

void PrintTo(const WritableCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

class WritableSetTest : public ::testing::TestWithParam<WritableCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a read-only mount and another user need root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no user nobody";
    user_ = static_cast<int>(nobody->pw_uid);
    group_ = static_cast<int>(nobody->pw_gid);
    std::string why;
    if (GetParam().where == Where::read_only_file_system && !enter_private_mounts(&why)) {
      GTEST_SKIP() << why;
    }
    directory_ = make_directory();
    ASSERT_FALSE(directory_.empty());
    sets_ = directory_ + "/sets";
    ASSERT_EQ(mkdir(sets_.c_str(), 0755), 0);
    place(directory_, set_files("sets/qv3", kSet));
    // A run that keeps a generation, for undo to put back.
    const Outcome made = run({default_program(), "sets/qv3", "sets/qv3", "MAILER"}, false);
    ASSERT_EQ(made.status, 0) << made.output << made.errors;
  }

  void TearDown() override {
    if (mounted_) umount2(sets_.c_str(), MNT_DETACH);
    if (!directory_.empty()) remove_run_directory(directory_);
  }

  // The set made unwritable as the case says: its directory bound onto itself read-only, or
  // the run directory given to nobody while the set stays root's.
  void make_unwritable(Where where) {
    if (where == Where::read_only_file_system) {
      ASSERT_EQ(mount(sets_.c_str(), sets_.c_str(), nullptr, MS_BIND, nullptr), 0);
      mounted_ = true;
      ASSERT_EQ(mount(nullptr, sets_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                0);
    } else if (where == Where::another_users_set) {
      ASSERT_EQ(chown(directory_.c_str(), user_, group_), 0);
      ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
    } else if (where == Where::another_users_files) {
      // The user's own directories, root's files in them.
      ASSERT_EQ(chown(directory_.c_str(), user_, group_), 0);
      ASSERT_EQ(chown(sets_.c_str(), user_, group_), 0);
    }
  }

  // One command in the run directory; as nobody in the case of another user's set.
  Outcome run(std::vector<std::string> command, bool as_nobody) {
    Invocation invocation;
    if (as_nobody) {
      command.insert(command.begin(), {"--reuid=" + std::to_string(user_),
                                       "--regid=" + std::to_string(group_), "--clear-groups"});
      invocation.program = "/usr/bin/setpriv";
    } else {
      invocation.program = command.front();
      command.erase(command.begin());
    }
    invocation.words = command;
    for (const char* channel : {"40", "41", "50", "51"}) invocation.environment[channel] = {};
    return run_in_directory(invocation, directory_);
  }

  int user_ = -1, group_ = -1;
  std::string directory_, sets_;
  bool mounted_ = false;
};

std::string with_user(std::string text, int user) {
  const std::string mark = "{user}";
  if (const std::size_t at = text.find(mark); at != std::string::npos) {
    text.replace(at, mark.size(), "user nobody (uid " + std::to_string(user) + ")");
  }
  return text;
}

TEST_P(WritableSetTest, PlanAndUndoShowAgreeWithTheRunAndTheUndo) {
  WritableCase c = GetParam();
  c.reason = with_user(c.reason, user_);
  c.run_line = with_user(c.run_line, user_);
  make_unwritable(c.where);
  const bool as_nobody =
      c.where == Where::another_users_set || c.where == Where::another_users_files;
  const Files before = files_in(sets_);
  const bool writable = c.reason.empty();
  SCOPED_TRACE(c.name);

  const Outcome plan = run({KITSET_BINARY, "plan", "sets/qv3", "EDITOR"}, as_nobody);
  const Outcome show = run({KITSET_BINARY, "undo", "--show", "sets/qv3"}, as_nobody);
  const Outcome kitprune = run({default_program(), "sets/qv3", "sets/qv3", "EDITOR"}, as_nobody);
  ASSERT_EQ(kitprune.failure, "");

  // The plan says what the run does: it writes exactly where the run ends well, and where
  // the run fails the plan shows its failing line and a reason of the same kind.
  EXPECT_EQ(has_line(plan.output, "writes yes"), kitprune.status == 0) << plan.output;
  EXPECT_EQ(kitprune.status, writable ? 0 : 255) << kitprune.output << kitprune.errors;
  EXPECT_EQ(plan.status, writable ? 0 : 2) << plan.output << plan.errors;
  if (!writable) {
    EXPECT_TRUE(has_line(kitprune.output, "Someone is using output binary files"))
        << kitprune.output;
    EXPECT_TRUE(has_line(plan.output, "run-fails \"Someone is using output binary files\""))
        << plan.output;
    EXPECT_TRUE(has_line(plan.output, "writes no")) << plan.output;
    EXPECT_EQ(kitprune.errors, "kitprune: " + c.run_line + "\n");
    EXPECT_EQ(kitprune.errors.find("another process"), std::string::npos) << kitprune.errors;
    EXPECT_NE(plan.output.find(c.reason), std::string::npos) << plan.output;
    EXPECT_EQ(files_in(sets_), before);
  }

  // undo --show says what undo does, with the same reason.
  const Outcome undo = run({KITSET_BINARY, "undo", "sets/qv3"}, as_nobody);
  const std::string refused = c.undo_reason.empty() ? c.reason : c.undo_reason;
  EXPECT_EQ(has_line(show.output, "undo: possible"), undo.status == 0)
      << show.output << undo.output << undo.errors;
  EXPECT_EQ(show.status, writable ? 0 : 1) << show.output << show.errors;
  if (!writable) {
    EXPECT_NE(show.output.find("undo: not possible: "), std::string::npos) << show.output;
    EXPECT_NE(show.output.find(refused), std::string::npos) << show.output;
    EXPECT_NE(undo.errors.find(refused), std::string::npos) << undo.errors;
    EXPECT_EQ(files_in(sets_), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writability, WritableSetTest,
    ::testing::Values(
        WritableCase{"WritableSet", Where::writable, "", "", ""},
        WritableCase{"ReadOnlyFileSystem", Where::read_only_file_system,
                     "is on a read-only file system",
                     "sets/qv3: its directory sets is on a read-only file system", ""},
        // The set, its directory and its generation are root's: the user may read them, and
        // may not write them; the generation, root's, is used by nobody else.
        WritableCase{"AnotherUsersSet", Where::another_users_set, "{user} may not write",
                     "sets/qv3: {user} may not write its directory sets", "belongs to user 0"},
        // In a directory of her own, root's files (mode 0644) are no more hers to replace.
        WritableCase{"AnotherUsersFiles", Where::another_users_files,
                     "qv3.b01: {user} may not write it", "sets/qv3.b01: {user} may not write it",
                     "belongs to user 0"}),
    [](const ::testing::TestParamInfo<WritableCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kitprune::testing
