// The real platform's own guards: owners and modes only of files the process made, and a
// held directory that keeps its calls when a link on the way to it is switched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/owned_fd.h"
#include "platform/platform.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

namespace fs = std::filesystem;

class PosixPlatformTest : public testing::RecordTest {};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A file that stood before the process opened it may be another user's with names of hers
// elsewhere: its owner and mode are never changed. A file the process made may be.
TEST_F(PosixPlatformTest, ChangesOwnerAndModeOnlyOfFilesItMade) {
  write_file("found", "x");
  ASSERT_EQ(chmod("found", 0644), 0);
  int opened = -1;
  ASSERT_EQ(file_system().open_existing("found", true, &opened), 0);
  OwnedFd found(opened);
  EXPECT_EQ(file_system().set_mode(found.get(), 0600), EPERM);
  EXPECT_EQ(file_system().set_owner(found.get(), getuid(), getgid()), EPERM);
  EXPECT_EQ(mode_of("found"), 0644u);

  ASSERT_EQ(file_system().create_new("made", 0600, &opened), 0);
  OwnedFd made(opened);
  EXPECT_EQ(file_system().set_mode(made.get(), 0640), 0);
  EXPECT_EQ(file_system().set_owner(made.get(), getuid(), getgid()), 0);
  EXPECT_EQ(mode_of("made"), 0640u);
}

// "cur -> v2" switched to "cur -> v3": calls on "cur/..." go on in v2 while it is held, and
// follow the link again once the last hold is released.
TEST_F(PosixPlatformTest, AHeldDirectoryKeepsItsCallsWhenTheLinkToItIsSwitched) {
  fs::create_directory("v2");
  fs::create_directory("v3");
  write_file("v2/qv3.b01", "old");
  fs::create_directory_symlink("v2", "cur");
  FileInfo info;
  {
    DirectoryHold outer("cur/qv3.b01");
    DirectoryHold inner("cur/.qv3.kitprune-lock");
    fs::remove("cur");
    fs::create_directory_symlink("v3", "cur");
    ASSERT_EQ(directories().stat_path("cur/qv3.b01", false, &info), 0);
    EXPECT_TRUE(info.regular());
    int opened = -1;
    ASSERT_EQ(file_system().create_new("cur/.qv3.b01.kitprune-1", 0600, &opened), 0);
    OwnedFd made(opened);
    EXPECT_EQ(directories().rename("cur/.qv3.b01.kitprune-1", "cur/qv3.b02"), 0);
    inner.reset();  // holds nest: the outer one still keeps v2
    EXPECT_EQ(directories().remove("cur/qv3.b02"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(directories().list_directory_of("cur/qv3.b01", &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"qv3.b01"});
  }
  EXPECT_TRUE(fs::exists("v2/qv3.b01"));
  EXPECT_FALSE(fs::exists("v3/qv3.b02"));
  ASSERT_EQ(directories().stat_path("cur/qv3.b01", false, &info), 0);
  EXPECT_FALSE(info.exists());  // v3 has none: the link is followed again
}

}  // namespace
}  // namespace kitprune
