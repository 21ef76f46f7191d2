// The invariants' checks fire on a broken state, at the place the state changes. Only a
// build that checks them (no NDEBUG: the sanitized and developer builds) has these tests.
#include "transaction/invariants.h"

#ifndef NDEBUG

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "transaction/commit_record.h"
#include "transaction/transaction.h"
#include "transaction/transaction_state.h"

namespace kitprune {
namespace {

FileInfo regular_file(std::uint64_t inode) {
  FileInfo info;
  info.type = FileInfo::Type::regular;
  info.device = 1;
  info.inode = inode;
  info.size = 16;
  return info;
}

// A replacement of out.b01 as its record names it, in `state`.
StagedFile replacement(EntryState state, bool with_old_file = true) {
  StagedFile e;
  e.target = "out.b01";
  e.staging = ".out.b01.kitprune-1";
  e.aside = ".out.b01.kitprune-1-old";
  e.new_file = regular_file(11);
  if (with_old_file) e.old_file = regular_file(10);
  e.state = state;
  return e;
}

StagedFile removal(EntryState state) {
  StagedFile e = replacement(state);
  e.target = "out.b02";
  e.staging.clear();
  e.aside = ".out.b02.kitprune-1-old";
  return e;
}

class InvariantsTest : public testing::RecordTest {
 protected:
  InvariantsTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A move of an entry whose fields and state disagree stops before any file moves: the
// state it would start from is none its kind has, or the step is none of its table.
TEST_F(InvariantsTest, AMoveOfABrokenEntryStopsNamingTheInvariant) {
  struct Case {
    const char* what;
    StagedFile entry;
    int (*move)(StagedFile&);
    const char* invariant;
  };
  StagedFile same_names = replacement(EntryState::staged);
  same_names.staging = same_names.target;
  Case cases[] = {
      {"a removal taken for exchanged", removal(EntryState::exchanged), move_back, "I2"},
      {"a new name taken for exchanged", replacement(EntryState::exchanged, false), move_back,
       "I2"},
      {"a replacement taken for removed", replacement(EntryState::removed), move_forward, "I2"},
      {"a staging name that is the target", std::move(same_names), move_forward, "I1"},
      {"an entry a recovery found in place", replacement(EntryState::in_place), move_forward, "I3"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.move(c.entry), std::string("invariant ") + c.invariant + " broken");
  }
}

// The order of the moves and the whole set after them, as the commit and the recovery
// check them: a table of entry lists that no commit leaves.
TEST_F(InvariantsTest, EntriesOutOfTheirOrderOrNotInPlaceAreFound) {
  struct Case {
    const char* what;
    std::function<void()> check;
    const char* invariant;
  };
  const Case cases[] = {
      {"a later entry moved first",
       [] {
         std::vector<StagedFile> entries;
         entries.push_back(replacement(EntryState::staged));
         entries.push_back(removal(EntryState::removed));
         check_moves_in_order(entries, 0);
       },
       "I5"},
      {"one target twice",
       [] {
         std::vector<StagedFile> entries;
         entries.push_back(replacement(EntryState::staged));
         entries.push_back(replacement(EntryState::staged));
         check_moves_in_order(entries, 0);
       },
       "I5"},
      {"a record removed with an entry still aside",
       [] {
         std::vector<StagedFile> entries;
         entries.push_back(replacement(EntryState::aside_only));
         check_rolled_back(entries);
       },
       "I6"},
      {"the new set said to stand with an entry half moved",
       [] {
         std::vector<StagedFile> entries;
         entries.push_back(replacement(EntryState::aside_only));
         check_moved(entries, false);
       },
       "I7"},
      {"a commit's own entry in_place",
       [] {
         std::vector<StagedFile> entries;
         entries.push_back(replacement(EntryState::in_place));
         check_moved(entries, false);
       },
       "I7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.check(), std::string("invariant ") + c.invariant + " broken");
  }
  // What a commit and a recovery do leave passes.
  std::vector<StagedFile> done;
  done.push_back(replacement(EntryState::exchanged));
  done.push_back(removal(EntryState::removed));
  check_moves_in_order(done, 2);
  check_moved(done, false);
  done.front().state = EntryState::in_place;
  check_moved(done, true);
}

// A lock this process holds that is broken (its descriptor gone, or held twice) stops the
// change of its mode before the flock.
TEST_F(InvariantsTest, ABrokenHeldLockStopsTheChangeOfItsMode) {
  const std::string path = lock_file_path("out");
  auto hold = [&](SetLocks& locks, bool open) {
    HeldLock lock;
    lock.path = path;
    lock.file = regular_file(20);
    lock.leave_name = true;  // nothing of the lock file is there to remove
    if (open) lock.fd.reset(::open(".", O_RDONLY | O_CLOEXEC));
    locks.add(SetLock(std::move(lock)));
  };
  EXPECT_DEATH(
      {
        SetLocks locks;
        hold(locks, false);
        locks.make_exclusive("out");
      },
      "invariant L1 broken");
  EXPECT_DEATH(
      {
        SetLocks locks;
        hold(locks, true);
        hold(locks, true);
        locks.make_exclusive("out");
      },
      "invariant L2 broken");
}

}  // namespace
}  // namespace kitprune

#endif  // NDEBUG
