#include "run/output_commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "records/record_file.h"
#include "support/record_test_support.h"
#include "support/test_env.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

using testing::exit_status_of;
using testing::HeldByChild;

const std::vector<std::string> kOldFiles = {"out.b01", "out.b02", "qv3.b01"};
// After a commit of b01 to b03: the new set, and the two files it replaced kept as the set's
// previous generation with their description.
const std::vector<std::string> kNewFiles = {".out.b01.kitprune-prev",
                                            ".out.b02.kitprune-prev",
                                            ".out.kitprune-prev",
                                            "out.b01",
                                            "out.b02",
                                            "out.b03",
                                            "qv3.b01"};

// An output set being replaced: out.b01 and out.b02 exist, out.b03 is new.
class StagingTest : public testing::RecordTest {
 protected:
  StagingTest() {
    write_file("out.b01", old_content("b01"));
    write_file("out.b02", old_content("b02"));
    write_file("qv3.b01", old_content("principal"));
  }
  ~StagingTest() override {
    fs_.fail_operation("", 0, 0);
    fs_.refuse_operation("", 0);
    fs_.clear_interrupt();
  }
  static std::string old_content(const std::string& what) {
    return testing::record("old " + what, 16);
  }
  static std::string new_content(const std::string& what) {
    return testing::record("new " + what, 16);
  }
  std::string take_output() {
    std::string text = output();
    fs_.output.clear();
    return text;
  }
  void begin() { transaction_ = &begin_set_transaction(); }
  bool staging() const { return transaction_ != nullptr && transaction_->staging(); }
  void commit() { commit_or_stop(*transaction_, "out"); }
  // A new set file on the output channel: staged while the replacement stages, else a file
  // that replaces its target at once.
  bool open_new(const std::string& extension) {
    return staging() ? open_staged_set_file(*transaction_, "out", extension, kOutputChannel, 16)
                     : open_set_file("out", extension, kOutputChannel, 16, Opening::new_file);
  }
  // Writes the new set file `extension` through the output channel and closes it.
  void stage(const std::string& extension, const std::string& text) {
    ASSERT_TRUE(open_new(extension));
    const std::string r = testing::record(text, 16);
    write_record(kOutputChannel, 1, r.data(), 16);
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
  }
  void stage_all() {
    begin();
    for (const char* extension : {"b01", "b02", "b03"})
      stage(extension, "new " + std::string(extension));
  }
  // The new set, and the old files kept.
  void expect_new_set() {
    EXPECT_EQ(files(), kNewFiles);
    for (const char* extension : {"b01", "b02", "b03"}) {
      EXPECT_EQ(read_file(std::string("out.") + extension), new_content(extension)) << extension;
    }
    EXPECT_EQ(read_file(".out.b01.kitprune-prev"), old_content("b01"));
    EXPECT_EQ(read_file(".out.b02.kitprune-prev"), old_content("b02"));
  }
  // The old output set, untouched, and nothing else.
  void expect_old_set() {
    EXPECT_EQ(files(), kOldFiles);
    EXPECT_EQ(read_file("out.b01"), old_content("b01"));
    EXPECT_EQ(read_file("out.b02"), old_content("b02"));
  }
  std::string read_set_file(const std::string& extension) {
    if (!open_set_file_staged_or_not(*transaction_, "out", extension, kPrincipalChannel, 16))
      return "(missing)";
    std::string r(16, ' ');
    const int status = read_record(kPrincipalChannel, 1, r.data(), 16, OnFailure::give_status);
    close_record_file(kPrincipalChannel);
    return status == 0 ? r : "(status " + std::to_string(status) + ")";
  }
  SetTransaction* transaction_ = nullptr;
};

TEST_F(StagingTest, CommitPutsAllFilesInPlaceTogether) {
  stage_all();
  // Until the commit the old files stay where they are, but reading an output file finds
  // what was staged for it.
  EXPECT_EQ(read_file("out.b01"), old_content("b01"));
  EXPECT_FALSE(file_exists("out.b03"));
  EXPECT_EQ(read_set_file("b01"), new_content("b01"));
  EXPECT_EQ(read_set_file("b03"), new_content("b03"));

  commit();
  expect_new_set();
  EXPECT_EQ(read_file("qv3.b01"), old_content("principal"));
  EXPECT_EQ(take_output(), "");
}

TEST_F(StagingTest, LastOfTwoStagedVersionsWinsAndADeletedOneIsDropped) {
  begin();
  stage("b01", "first");
  stage("b01", "second");
  stage("b03", "short-lived");
  ASSERT_TRUE(open_new("b02"));
  write_record(kOutputChannel, 1, "dropped", 7);
  EXPECT_EQ(close_record_file(kOutputChannel, Disposition::remove, OnFailure::give_status), 0);
  ASSERT_TRUE(open_new("b03"));
  EXPECT_EQ(close_record_file(kOutputChannel, Disposition::remove, OnFailure::give_status), 0);
  commit();
  // b01 replaced, its old file kept; b02 and b03 as they were.
  EXPECT_EQ(files(), (std::vector<std::string>{".out.b01.kitprune-prev", ".out.kitprune-prev",
                                               "out.b01", "out.b02", "qv3.b01"}));
  EXPECT_EQ(read_file(".out.b01.kitprune-prev"), old_content("b01"));
  EXPECT_EQ(read_file("out.b01"), testing::record("second", 16));
  EXPECT_EQ(read_file("out.b02"), old_content("b02"));
}

TEST_F(StagingTest, ExchangeNotSupportedStillReplacesTheFiles) {
  stage_all();
  fs_.refuse_operation("exchange", EINVAL);
  commit();
  fs_.refuse_operation("", 0);
  expect_new_set();
}

// A commit that cannot move every file puts back those already moved and ends the run,
// whichever move fails, also where the file system cannot exchange two names.
TEST_F(StagingTest, FailingCommitRollsBack) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "names exchanged" : "a file system without exchange");
    for (const char* operation : {"exchange", "rename", "claim_exclusive"}) {
      SCOPED_TRACE(operation);
      if (!exchange && std::string(operation) == "exchange") continue;
      int failed_commits = 0;
      for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        stage_all();
        if (!exchange) fs_.refuse_operation("exchange", EINVAL);
        fs_.fail_operation(operation, n, EIO);
        const int status = exit_status_of([this] { commit(); });
        fs_.fail_operation("", 0, 0);
        fs_.refuse_operation("", 0);
        if (status == testing::kReturned) {
          // Fewer than n such calls, or one after the moves (keeping the old files, which
          // then leaves the record to the next run): the commit went through. The old set
          // is put back by hand, and what the commit left beside it goes.
          EXPECT_EQ(read_file("out.b01"), new_content("b01"));
          EXPECT_EQ(read_file("out.b03"), new_content("b03"));
          write_file("out.b01", old_content("b01"));
          write_file("out.b02", old_content("b02"));
          ::unlink("out.b03");
          for (const std::string& name : files()) {
            if (name.rfind(".out.", 0) == 0) ::unlink(name.c_str());
          }
          continue;
        }
        ++failed_commits;
        EXPECT_EQ(status, 255);
        EXPECT_EQ(take_output().rfind("*ERR* IO-09 ", 0), 0u);
        expect_old_set();
      }
      EXPECT_GT(failed_commits, 0);
    }
  }
}

TEST_F(StagingTest, OldFileHeldByAnotherProcessAtCommitIsNotReplaced) {
  stage_all();
  HeldByChild reader("out.b02", O_RDONLY);
  ASSERT_TRUE(reader.holding());
  EXPECT_EQ(exit_status_of([this] { commit(); }), 255);
  EXPECT_EQ(take_output().rfind("*ERR* IO-09 ", 0), 0u);
  expect_old_set();
}

// Abandoned in any way, a staging leaves the old files as they were and no staging file.
TEST_F(StagingTest, AbandonedStagingLeavesNoTrace) {
  struct Case {
    const char* what;
    std::function<void()> abandon;
    int status;  // kReturned when the process goes on
  };
  const Case cases[] = {
      {"discarded", [] { discard_set_transaction(); }, testing::kReturned},
      {"begun anew",
       [this] {
         begin();
         discard_set_transaction();
       },
       testing::kReturned},
      {"normal end before the commit", [] { end_process(0); }, 0},
      {"failure stop", [] { stop_with_text("1"); }, 255},
      {"error stop", [] { error_stop("IO", 9, "test"); }, 255},
      {"interrupt",
       [this] {
         fs_.interrupt_at_call(1, SIGINT);
         for (int k = 1; k <= 5000; ++k) write_record(kOutputChannel, k, "x", 1);
       },
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stage_all();
    // One more staged file still open on its channel.
    ASSERT_TRUE(open_new("b02"));
    write_record(kOutputChannel, 1, "unfinished", 10);
    EXPECT_EQ(exit_status_of(c.abandon), c.status);
    fs_.clear_interrupt();
    close_record_file(kOutputChannel);
    take_output();
    expect_old_set();
    EXPECT_FALSE(staging_active());
  }
}

// Every staging file goes once, whichever way: one its channel removed is not removed again
// (staged anew or not), nor one that a second staging of its target replaced, nor one still
// open on its channel when the staging is discarded.
TEST_F(StagingTest, EveryStagingFileIsRemovedOnce) {
  fs_.clear_log();
  begin();
  ASSERT_TRUE(open_new("b02"));
  EXPECT_EQ(close_record_file(kOutputChannel, Disposition::remove, OnFailure::give_status), 0);
  ASSERT_TRUE(open_new("b04"));
  EXPECT_EQ(close_record_file(kOutputChannel, Disposition::remove, OnFailure::give_status), 0);
  stage("b02", "staged again");
  stage("b01", "first");
  stage("b01", "second");
  ASSERT_TRUE(open_new("b03"));
  discard_set_transaction();
  close_record_file(kOutputChannel);
  std::vector<std::string> removed;
  for (const std::string& call : fs_.log()) {
    if (call.rfind("remove .out.", 0) == 0) removed.push_back(call.substr(7));
  }
  // The first b02 and the b04 by their channel, the first b01 by the second, the rest by the
  // discard.
  EXPECT_EQ(removed, (std::vector<std::string>{".out.b02.kitprune-1", ".out.b04.kitprune-1",
                                               ".out.b01.kitprune-1", ".out.b02.kitprune-1",
                                               ".out.b01.kitprune-2", ".out.b03.kitprune-1"}));
  expect_old_set();
}

// A staged file that cannot be written whole is the error stop; the old files stay.
TEST_F(StagingTest, DiskFullOnAStagedFileEndsTheRunAndKeepsTheOldFiles) {
  for (const char* operation : {"write_at", "sync", "close"}) {
    SCOPED_TRACE(operation);
    begin();
    stage("b03", "new b03");
    ASSERT_TRUE(open_new("b01"));
    write_record(kOutputChannel, 1, "new b01", 7);
    fs_.fail_operation(operation, 1, ENOSPC);
    EXPECT_EQ(exit_status_of([this] {
                close_record_file(kOutputChannel);
                commit();
              }),
              255);
    fs_.fail_operation("", 0, 0);
    const std::string shown = take_output();
    EXPECT_EQ(shown.rfind("*ERR* IO-09 ", 0), 0u) << shown;
    EXPECT_NE(shown.find(error_text(ENOSPC)), std::string::npos) << shown;
    expect_old_set();
  }
}

// A symbolic link planted at an output name is replaced, never written through.
TEST_F(StagingTest, SymbolicLinkAtAnOutputNameIsNotFollowed) {
  write_file("victim", "precious");
  ASSERT_EQ(symlink("victim", "out.b03"), 0);
  // Also at the name a staging file would take first.
  ASSERT_EQ(symlink("victim", ".out.b04.kitprune-1"), 0);
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "in an output stage" : "outside an output stage");
    if (staged) begin();
    stage("b03", "new b03");
    stage("b04", "new b04");
    if (staged) commit();
    EXPECT_EQ(read_file("victim"), "precious");
    EXPECT_EQ(read_file("out.b03"), new_content("b03"));
    EXPECT_EQ(read_file("out.b04"), new_content("b04"));
    ::unlink("out.b03");
    ASSERT_EQ(symlink("victim", "out.b03"), 0);
  }
}

}  // namespace
}  // namespace kitprune
