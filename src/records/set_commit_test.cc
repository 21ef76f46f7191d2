#include "records/set_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "records/platform.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

// A set "out" of two files being replaced: the record, as the commit writes it, names the
// staged new files; the test moves some of them as a commit cut short would have.
class RecoveryTest : public testing::RecordTest {
 protected:
  RecoveryTest() { place_files(); }
  void place_files() {
    for (const char* name : {"out.b01", "out.b02", "out.b03"}) ::unlink(name);
    write_file("out.b01", "old b01");
    write_file("out.b02", "old b02");
    write_file(".out.b01.kitprune-1", "new b01");
    write_file(".out.b02.kitprune-4", "new b02");
    entries_ = {entry("out.b01", ".out.b01.kitprune-1"), entry("out.b02", ".out.b02.kitprune-4"),
                entry("out.b03", ".out.b03.kitprune-2", "new b03")};
  }
  CommitEntry entry(const std::string& target, const std::string& staging,
                    const std::string& created = "") {
    if (!created.empty()) write_file(staging, created);
    CommitEntry e;
    e.target = target;
    e.staging = staging;
    e.aside = staging + "-old";
    EXPECT_EQ(platform().stat_path(staging, false, &e.new_file), 0);
    EXPECT_EQ(platform().stat_path(target, false, &e.old_file), 0);
    e.old_exists = e.old_file.exists();
    return e;
  }
  void write_record() {
    int directory = -1;
    ASSERT_EQ(platform().open_directory_of("out.b01", &directory), 0);
    ASSERT_EQ(write_commit_record(commit_record_path("out"), entries_, directory), 0);
    platform().close(directory);
  }
  void expect_new_set() {
    EXPECT_EQ(files(), (std::vector<std::string>{"out.b01", "out.b02", "out.b03"}));
    EXPECT_EQ(read_file("out.b01"), "new b01");
    EXPECT_EQ(read_file("out.b02"), "new b02");
    EXPECT_EQ(read_file("out.b03"), "new b03");
  }
  std::vector<CommitEntry> entries_;
};

// Wherever the moves stopped (none, an exchange done, a file set aside, the new name made),
// the recorded replacement is completed and the leftovers go.
TEST_F(RecoveryTest, CompletesAReplacementCutShortAnywhere) {
  struct Case {
    const char* what;
    void (*cut)();
  };
  const Case cases[] = {
      {"nothing moved", [] {}},
      {"first exchanged", [] { platform().exchange(".out.b01.kitprune-1", "out.b01"); }},
      {"first set aside only", [] { platform().rename("out.b01", ".out.b01.kitprune-1-old"); }},
      {"first set aside and moved",
       [] {
         platform().rename("out.b01", ".out.b01.kitprune-1-old");
         platform().rename(".out.b01.kitprune-1", "out.b01");
       }},
      {"all moved, old contents left",
       [] {
         platform().exchange(".out.b01.kitprune-1", "out.b01");
         platform().exchange(".out.b02.kitprune-4", "out.b02");
         platform().rename(".out.b03.kitprune-2", "out.b03");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_record();
    c.cut();
    const Recovery recovery = recover_file_set("out");
    EXPECT_EQ(recovery.outcome, Recovery::Outcome::completed) << recovery.detail;
    expect_new_set();
    // A second look finds nothing left to do.
    EXPECT_EQ(recover_file_set("out").outcome, Recovery::Outcome::nothing);
    place_files();
  }
}

// A record that was cut short while it was written decided nothing: the old set stands and
// the staged files go.
TEST_F(RecoveryTest, RecordCutShortUndoesTheReplacement) {
  write_record();
  const std::string whole = read_file(".out.kitprune-commit");
  write_file(".out.kitprune-commit", whole.substr(0, whole.size() - 3));
  const Recovery recovery = recover_file_set("out");
  EXPECT_EQ(recovery.outcome, Recovery::Outcome::undone);
  EXPECT_EQ(files(), (std::vector<std::string>{"out.b01", "out.b02"}));
  EXPECT_EQ(read_file("out.b01"), "old b01");
}

// A record names files of its own directory only; one that points elsewhere, or that cannot
// be read, moves nothing.
TEST_F(RecoveryTest, RecordThatCannotBeTrustedMovesNothing) {
  const std::vector<std::string> records = {
      "kitprune commit 1\n2e2e2f6574632f706173737764\t61\t62\t1 2 3\t0 0 0\nend\n",  // "../etc/passwd"
      "kitprune commit 1\nzz\t61\t62\t1 2 3\t0 0 0\nend\n",
      "kitprune commit 2\nend\n",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    write_file(".out.kitprune-commit", record);
    const Recovery recovery = recover_file_set("out");
    EXPECT_EQ(recovery.outcome, record.find("commit 2") != std::string::npos
                                    ? Recovery::Outcome::undone
                                    : Recovery::Outcome::cannot);
    EXPECT_EQ(read_file("out.b01"), "old b01");
    EXPECT_EQ(read_file("out.b02"), "old b02");
  }
}

// A target that someone replaced after the crash is not overwritten.
TEST_F(RecoveryTest, TargetChangedSinceIsNotReplaced) {
  write_record();
  // The old file kept under another name, so that the new one cannot reuse its inode.
  ASSERT_EQ(::rename("out.b02", "kept"), 0);
  write_file("out.b02", "someone else's");
  const Recovery recovery = recover_file_set("out");
  EXPECT_EQ(recovery.outcome, Recovery::Outcome::cannot);
  EXPECT_NE(recovery.detail.find("out.b02"), std::string::npos) << recovery.detail;
  EXPECT_EQ(read_file("out.b02"), "someone else's");
}

TEST_F(RecoveryTest, LooksAtTheSetWithoutChangingIt) {
  write_record();
  write_file(".out.b04.kitprune-9-old", "left");
  write_file(".out.b04.kitprune", "not ours");
  const std::vector<std::string> lines = unfinished_work_of("out");
  EXPECT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(file_exists(".out.kitprune-commit"));
  EXPECT_EQ(read_file("out.b01"), "old b01");
}

}  // namespace
}  // namespace kitprune
