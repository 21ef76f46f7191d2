#include "run/end_of_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "records/record_file.h"
#include "support/test_env.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

using testing::record;

class EndOfWorkTest : public testing::RecordTest {};

// Whoever stops the process, and from however deep, its end is the one sequence of the
// program's top: the open channels closed and the staged files discarded first, the set
// lock released last, once, and nothing of the run's own left.
TEST_F(EndOfWorkTest, EveryStopEndsTheWorkInOneOrder) {
  struct Case {
    const char* what;
    std::function<void()> stop;
    int status;
  };
  const Case cases[] = {
      {"an error stop", [] { error_stop("IO", 9, "stopped below"); }, 255},
      {"a stop with a text", [] { stop_with_text("1"); }, 255},
      {"an interrupt",
       [&] {
         fs_.interrupt_at_call(1, SIGINT);
         FileInfo info;
         directories().stat_path(".", true, &info);
         act_on_interrupt();
       },
       255},
      {"the normal end", [] { end_process(0); }, 0},
  };
  write_file("in.b01", record("#1   7EDITOR", 82));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SetLockTaken taken = lock_file_set("out", SetLockMode::exclusive, locks_);
    ASSERT_EQ(taken.result, SetLockResult::held) << taken.status.reason();
    ASSERT_TRUE(open_record_file("in.b01", kPrincipalChannel, kB01Length, Opening::existing));
    ASSERT_TRUE(
        open_staged_record_file(begin_set_transaction(), "out.b01", kOutputChannel, kB01Length));
    write_record(kOutputChannel, 1, FixedText("#1   7EDITOR", kB01Length));
    fs_.clear_log();
    EXPECT_EQ(testing::exit_status_of(c.stop), c.status);
    fs_.clear_interrupt();
    const std::vector<std::string>& log = fs_.log();
    std::vector<std::size_t> removes;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].rfind("remove ", 0) == 0) removes.push_back(i);
    }
    ASSERT_GE(removes.size(), 2u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[removes.back()], "remove .out.kitprune-lock") << "the lock goes last";
    EXPECT_EQ(std::count(log.begin(), log.end(), "remove .out.kitprune-lock"), 1);
    EXPECT_EQ(testing::open_channel_count(), 0);
    EXPECT_FALSE(locks_.holds("out"));
    EXPECT_EQ(files(), (std::vector<std::string>{"in.b01"}));
    fs_.output.clear();
    fs_.error_output.clear();
  }
}

}  // namespace
}  // namespace kitprune
