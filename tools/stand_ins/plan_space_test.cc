// The file system of a plan's run: what the run does to its files behaves as the system
// would for one process, the set's own files are only read, and the bytes written are the
// only ones the store holds.
#include "stand_ins/plan_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "support/test_env.h"

namespace kitprune::kitset {
namespace {

class PlanSpaceTest : public ::kitprune::testing::RecordTest {
 protected:
  PlanSpaceTest() {
    write_file("set.b01", "ABCDEFGHIJ");
    EXPECT_EQ(fs_.open_existing("set.b01", false, &real_), 0);
    EXPECT_EQ(fs_.create_new("store", 0600, &store_), 0);
    FileInfo info;
    EXPECT_EQ(fs_.stat_open(real_, &info), 0);
    space_ = std::make_unique<PlanSpace>(&fs_, store_, "/plan", 1000, 1000);
    space_->place("s.b01", real_, info);
  }
  ~PlanSpaceTest() override {
    space_.reset();
    fs_.close(real_);
    fs_.close(store_);
  }

  std::string contents(const std::string& name) {
    PlanSpace& p = *space_;
    int fd = -1;
    if (p.open_existing(name, false, &fd) != 0) return "<none>";
    char buffer[64];
    std::size_t got = 0;
    EXPECT_EQ(p.read_at(fd, buffer, sizeof buffer, 0, &got), 0);
    p.close(fd);
    return std::string(buffer, got);
  }

  int real_ = -1, store_ = -1;
  std::unique_ptr<PlanSpace> space_;
};

// A copy only notes where its bytes came from: a file made of pieces of the set's file and
// of written bytes reads back whole, and only the written bytes reach the store.
TEST_F(PlanSpaceTest, CopiesAndWritesReadBackAndOnlyWritesTakeRoom) {
  PlanSpace& p = *space_;
  int from = -1, to = -1;
  ASSERT_EQ(p.open_existing("s.b01", false, &from), 0);
  ASSERT_EQ(p.create_new("FOR040", 0600, &to), 0);
  std::size_t copied = 0;
  ASSERT_EQ(p.copy_file_range(from, 0, to, 0, 100, &copied), 0);
  EXPECT_EQ(copied, 10u);
  ASSERT_EQ(p.write_at(to, "xy", 2, 3), 0);                      // over the copy
  ASSERT_EQ(p.write_at(to, "!", 1, 12), 0);                      // behind the end: a gap of zeros
  ASSERT_EQ(p.copy_file_range(from, 8, to, 13, 5, &copied), 0);  // the last two bytes
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(contents("FOR040"), std::string("ABCxyFGHIJ\0\0!IJ", 15));
  ASSERT_EQ(p.truncate(to, 4), 0);
  EXPECT_EQ(contents("FOR040"), "ABCx");
  p.close(from);
  p.close(to);
  FileInfo store;
  ASSERT_EQ(fs_.stat_open(store_, &store), 0);
  EXPECT_EQ(store.size, 3u);
  EXPECT_EQ(read_file("set.b01"), "ABCDEFGHIJ");
  EXPECT_TRUE(p.untouched("s.b01"));
}

// Names: a rename replaces, an exchange swaps, a removed file lives on while it is open,
// and the file placed for the set is no longer untouched once another stands at its name.
TEST_F(PlanSpaceTest, NamesBehaveAsTheSystemsDo) {
  PlanSpace& p = *space_;
  int fd = -1;
  ASSERT_EQ(p.create_new(".s.b01.kitprune-1", 0600, &fd), 0);
  ASSERT_EQ(p.write_at(fd, "new", 3, 0), 0);
  EXPECT_EQ(p.create_new(".s.b01.kitprune-1", 0600, &fd), EEXIST);
  EXPECT_EQ(p.rename_noreplace(".s.b01.kitprune-1", "s.b01"), EEXIST);
  ASSERT_EQ(p.exchange(".s.b01.kitprune-1", "s.b01"), 0);
  EXPECT_EQ(contents("s.b01"), "new");
  EXPECT_EQ(contents(".s.b01.kitprune-1"), "ABCDEFGHIJ");
  EXPECT_FALSE(p.untouched("s.b01"));
  ASSERT_EQ(p.rename(".s.b01.kitprune-1", "old"), 0);
  EXPECT_EQ(contents(".s.b01.kitprune-1"), "<none>");
  FileInfo info;
  ASSERT_EQ(p.remove("s.b01"), 0);
  ASSERT_EQ(p.stat_open(fd, &info), 0);
  EXPECT_EQ(info.links, 0u);
  EXPECT_EQ(info.size, 3u);
  ASSERT_EQ(p.stat_path("s.b01", false, &info), 0);
  EXPECT_FALSE(info.exists());
  EXPECT_EQ(p.remove("s.b01"), ENOENT);
  std::vector<std::string> names;
  ASSERT_EQ(p.list_directory_of("s.b01", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"old"});
  // A path outside the one directory reaches nothing.
  EXPECT_EQ(p.open_existing("../set.b01", false, &fd), ENOENT);
  EXPECT_EQ(p.create_new("/tmp/x", 0600, &fd), EACCES);
  EXPECT_FALSE(file_exists("old"));
}

// Locks are held per open description, as flock holds them; a claim is refused while the
// run itself holds the file open.
TEST_F(PlanSpaceTest, LocksAndClaimsSeeOnlyTheRunItself) {
  PlanSpace& p = *space_;
  int a = -1, b = -1;
  bool created = false;
  ASSERT_EQ(p.open_lock(".s.kitprune-lock", &a, &created), 0);
  EXPECT_TRUE(created);
  ASSERT_EQ(p.open_lock(".s.kitprune-lock", &b, &created), 0);
  EXPECT_FALSE(created);
  ASSERT_EQ(p.lock_exclusive(a), 0);
  EXPECT_EQ(p.lock_shared(b), EWOULDBLOCK);
  ASSERT_EQ(p.lock_shared(a), 0);  // turned into a shared one
  EXPECT_EQ(p.lock_shared(b), 0);
  EXPECT_EQ(p.lock_exclusive(a), EWOULDBLOCK);
  p.close(b);
  EXPECT_EQ(p.lock_exclusive(a), 0);
  p.close(a);
  int handle = -1;
  bool held = false;
  ASSERT_TRUE(p.claim_exclusive("s.b01", &handle, &held, true).ok());
  EXPECT_TRUE(held);
  p.release_exclusive(handle);
  int open = -1;
  ASSERT_EQ(p.open_existing("s.b01", false, &open), 0);
  ASSERT_TRUE(p.claim_exclusive("s.b01", &handle, &held, true).ok());
  EXPECT_FALSE(held);
  p.close(open);
  std::string value;
  // Scratch names from the environment do not apply, though the real process has one.
  ::setenv("40", "elsewhere", 1);
  PlanEnvironment environment(&process_control());
  EXPECT_FALSE(environment.get_environment("40", &value));
  EXPECT_TRUE(environment.get_environment("HOME", &value) || ::getenv("HOME") == nullptr);
  ::unsetenv("40");
}

// A placed file shows the identity and links it has outside, so that a record of a
// replacement that names it is judged as the real run judges it; placed under two names it
// is one file with both; settle makes what stands at the names the set as found.
TEST_F(PlanSpaceTest, PlacedFilesKeepTheirIdentityAndSettleTakesTheSetAsItStands) {
  PlanSpace& p = *space_;
  FileInfo real, placed, again;
  ASSERT_EQ(fs_.stat_open(real_, &real), 0);
  ASSERT_EQ(p.stat_path("s.b01", true, &placed), 0);
  EXPECT_TRUE(placed.same_file_as(real));
  EXPECT_EQ(placed.links, 1u);
  p.place("s.b04", real_, real);
  ASSERT_EQ(p.stat_path("s.b04", true, &again), 0);
  EXPECT_TRUE(again.same_file_as(real));
  EXPECT_EQ(again.links, 2u);
  EXPECT_EQ(p.file_at("s.b04"), p.file_at("s.b01"));
  // A new file moved over a placed one, as a recovery moves a staging file into place.
  int fd = -1;
  ASSERT_EQ(p.create_new(".s.b01.kitprune-1", 0600, &fd), 0);
  ASSERT_EQ(p.write_at(fd, "new", 3, 0), 0);
  ASSERT_EQ(p.close(fd), 0);
  ASSERT_EQ(p.exchange(".s.b01.kitprune-1", "s.b01"), 0);
  EXPECT_FALSE(p.untouched("s.b01"));
  p.settle({"s.b01", "s.b02"});
  EXPECT_TRUE(p.untouched("s.b01"));
  EXPECT_EQ(p.placed_at("s.b01"), p.file_at("s.b01"));
  EXPECT_EQ(p.placed_at("s.b02"), nullptr);
  EXPECT_EQ(contents("s.b01"), "new");
}

}  // namespace
}  // namespace kitprune::kitset
