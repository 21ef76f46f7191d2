#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "support/test_env.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

class LockFileSetTest : public testing::RecordTest {};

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
    SetLocks locks;
    const SetLockTaken taken = lock_file_set(c.set, SetLockMode::exclusive, locks);
    EXPECT_EQ(taken.result, c.result);
    EXPECT_EQ(taken.status.ok(), c.result != SetLockResult::in_use);
    if (const std::string reason = taken.status.reason(); c.result == SetLockResult::in_use) {
      EXPECT_EQ(reason.find(".qv3.kitprune-lock: cannot take the lock of the set"), 0u) << reason;
    }
    EXPECT_FALSE(locks.holds(c.set));
    fs_.fail_operation("open_lock", 0, 0);
  }
}

// A set lock is its taker's: while its owner holds it no other holder gets the set, and when
// the owner ends the lock goes with it (the holder taking the lock file away; a look leaves
// the name as it found it), so that the next taker gets the set.
TEST_F(LockFileSetTest, ALockGoesWithItsOwner) {
  struct Case {
    const char* what;
    SetLockMode mode;
    bool file_stays;
  };
  const Case cases[] = {
      {"exclusive", SetLockMode::exclusive, false},
      {"shared", SetLockMode::shared, false},
      {"looking", SetLockMode::looking, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.mode == SetLockMode::looking) write_file(".qv3.kitprune-lock", "");
    {
      SetLocks owner;
      const SetLockTaken taken = lock_file_set("qv3", c.mode, owner);
      ASSERT_EQ(taken.result, SetLockResult::held) << taken.status.reason();
      EXPECT_TRUE(owner.holds("qv3"));
      SetLocks other;
      EXPECT_EQ(lock_file_set("qv3", SetLockMode::exclusive, other).result, SetLockResult::in_use);
      EXPECT_FALSE(other.holds("qv3"));
    }
    EXPECT_EQ(file_exists(".qv3.kitprune-lock"), c.file_stays);
    SetLocks next;
    const SetLockTaken taken = lock_file_set("qv3", SetLockMode::exclusive, next);
    EXPECT_EQ(taken.result, SetLockResult::held) << taken.status.reason();
    EXPECT_TRUE(next.release().empty());
    EXPECT_FALSE(file_exists(".qv3.kitprune-lock"));
  }
}

}  // namespace
}  // namespace kitprune
