#include "run/process_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "console/console.h"
#include "records/channel_table.h"
#include "records/record_file.h"
#include "run/arguments.h"
#include "support/test_env.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

using testing::exit_status_of;
using testing::kReturned;
using testing::record;

class ProcessStateTest : public testing::RecordTest {
 protected:
  ~ProcessStateTest() override { unsetenv("40"); }
};

// A run cut off in the middle (as by an exception) leaves every kind of state behind; the
// one reset clears all of it, and the next run starts as in a fresh process.
TEST_F(ProcessStateTest, OneResetClearsWhatARunLeaves) {
  write_file("in.b01", record("#1   7EDITOR", 82));
  // Input that a Ctrl-Z ended, and output still buffered.
  set_input(
      "A\x1a"
      "B\n");
  FixedText answer(80);
  read_line(answer);
  write_line("left in the buffer");
  // An open channel, staging with a staged file, a reserved name, a lost write and a
  // simulated interrupt.
  ASSERT_TRUE(open_record_file("in.b01", kPrincipalChannel, kB01Length, Opening::existing));
  ASSERT_TRUE(
      open_staged_record_file(begin_set_transaction(), "out.b01", kOutputChannel, kB01Length));
  write_record(kOutputChannel, 1, answer);
  reserve_file_name("in.b01");
  note_lost_write("lost", "lost");
  hold_interrupts();
  fs_.interrupt_at_call(1, SIGINT);
  FileInfo info;
  fs_.stat_path("in.b01", false, &info);
  ASSERT_NE(process_control().pending_interrupt(), 0);
  const std::string before_reset = fs_.output;

  reset_process_state();

  EXPECT_EQ(testing::open_channel_count(), 0);
  EXPECT_FALSE(staging_active());
  EXPECT_EQ(files(), (std::vector<std::string>{"in.b01"}));  // the staging file went
  EXPECT_EQ(take_lost_write(), "");
  EXPECT_EQ(process_control().pending_interrupt(), 0);
  EXPECT_FALSE(process_is_ending());
  EXPECT_FALSE(interrupts_held());
  EXPECT_FALSE(output_committed());
  // The buffered line is gone, not written late into the next run's output.
  EXPECT_EQ(output(), before_reset);
  // The input is no longer ended: the next answer is read.
  set_input("NEXT\n");
  EXPECT_EQ(exit_status_of([&] { read_line(answer); }), kReturned);
  EXPECT_EQ(answer.view().substr(0, 4), "NEXT");
  // The reserved name is forgotten: a scratch file may take it again.
  setenv("40", "in.b01", 1);
  EXPECT_TRUE(create_scratch_file(kApplicationsScratch, kB01Length));
  close_record_file(kApplicationsScratch, Disposition::keep);
}

// The end of the process stays what the program's top made it: after a reset, the end still
// closes channels.
TEST_F(ProcessStateTest, EndActionsSurviveTheReset) {
  write_file("in.b01", record("#1   7EDITOR", 82));
  ASSERT_TRUE(open_record_file("in.b01", kPrincipalChannel, kB01Length, Opening::existing));
  reset_process_state();
  ASSERT_TRUE(open_record_file("in.b01", kPrincipalChannel, kB01Length, Opening::existing));
  EXPECT_EQ(exit_status_of([] { end_process(0); }), 0);
  EXPECT_EQ(testing::open_channel_count(), 0);
}

// The user the process acts as is asked once a run, never once a process: the next run asks
// again (here the process changes its user in between, as only a test does).
TEST_F(ProcessStateTest, TheNextRunAsksForItsUserAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user for a moment";
  ASSERT_EQ(process_control().user_id(), 0u);
  ASSERT_EQ(seteuid(65534), 0);
  reset_process_state();
  const unsigned next_run = process_control().user_id();
  ASSERT_EQ(seteuid(0), 0);
  reset_process_state();
  EXPECT_EQ(next_run, 65534u);
  EXPECT_EQ(process_control().user_id(), 0u);
}

}  // namespace
}  // namespace kitprune
