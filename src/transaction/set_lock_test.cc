#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "support/test_env.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

class LockFileSetTest : public testing::RecordTest {
 protected:
  ~LockFileSetTest() override { release_set_locks(); }
};

// A lock file that cannot be opened in a directory that is there (it vanished under every
// try, or the try gave up) refuses the set: no run goes on without its lock. Only where the
// directory is missing, or cannot be written, is the set left unlocked.
TEST_F(LockFileSetTest, LockFileThatCannotBeOpenedInADirectoryThatIsThereIsARefusal) {
  ASSERT_EQ(::mkdir("read-only", 0555), 0);
  struct Case {
    const char* what;
    const char* set;
    int injected;  // the error of the first open_lock; 0: none
    SetLockResult result;
  };
  const Case cases[] = {
      {"vanished at every try", "qv3", ENOENT, SetLockResult::in_use},
      {"the tries given up", "qv3", EAGAIN, SetLockResult::in_use},
      {"a directory that is missing", "nowhere/qv3", 0, SetLockResult::not_taken},
      {"a directory that is missing, as told", "nowhere/qv3", ENOENT, SetLockResult::not_taken},
      {"a directory that cannot be written", "read-only/qv3", EACCES, SetLockResult::not_taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.injected != 0) fs_.fail_operation("open_lock", 1, c.injected);
    std::string reason;
    EXPECT_EQ(lock_file_set(c.set, SetLockMode::exclusive, &reason), c.result);
    if (c.result == SetLockResult::in_use) {
      EXPECT_EQ(reason.find(".qv3.kitprune-lock: cannot take the lock of the set"), 0u) << reason;
    }
    EXPECT_FALSE(holds_set_lock(c.set));
    fs_.fail_operation("open_lock", 0, 0);
  }
}

}  // namespace
}  // namespace kitprune
