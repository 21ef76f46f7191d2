// The real platform's own guards: owners and modes only of files the process made, and a
// held directory that keeps its calls when a link on the way to it is switched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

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

// Descriptors of the process that lead to a removed file whose name ends in `name`.
int removed_files_open(const std::string& name) {
  int count = 0;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(e.path(), error).string();
    if (!error && target.find(name + " (deleted)") != std::string::npos) ++count;
  }
  return count;
}

// The removal of a file by its identity, now or with its blocks freed later: only the file
// named goes, never what has its name now; a later one is closed by the wait.
TEST_F(PosixPlatformTest, RemovesAFileByItsIdentityNowOrFreedLater) {
  struct Case {
    const char* what;
    const char* stands;  // what has the name at the removal: "file", "other", "link", "dir", ""
    bool removed;
  };
  const Case cases[] = {
      {"the file", "file", true},
      {"another file since", "other", false},
      {"a link to the file", "link", false},
      {"a directory", "dir", false},
      {"nothing", "", false},
  };
  Directories& real = *posix_platform().directories;
  for (const Case& c : cases) {
    for (bool later : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (later ? ", later" : ", now"));
      write_file("kept-file", std::string(70000, 'x'));
      FileInfo file;
      ASSERT_EQ(real.stat_path("kept-file", false, &file), 0);
      const std::string stands = c.stands;
      if (stands == "other") {
        ASSERT_EQ(rename("kept-file", "kept-file-aside"), 0);
        write_file("kept-file", "y");
      } else if (stands == "link" || stands == "dir" || stands.empty()) {
        ASSERT_EQ(rename("kept-file", "kept-file-aside"), 0);
        if (stands == "link") {
          ASSERT_EQ(symlink("kept-file-aside", "kept-file"), 0);
        }
        if (stands == "dir") {
          ASSERT_EQ(mkdir("kept-file", 0700), 0);
        }
      }
      bool removed = !c.removed;
      EXPECT_EQ(real.remove_file("kept-file", file, later, &removed), 0);
      EXPECT_EQ(removed, c.removed);
      struct stat st {};
      EXPECT_EQ(lstat("kept-file", &st) == 0, !stands.empty() && !c.removed);
      real.wait_for_freeing();
      EXPECT_EQ(removed_files_open("kept-file"), 0);
      fs::remove_all("kept-file");
      fs::remove_all("kept-file-aside");
    }
  }
}

// A name removed with its blocks freed later goes as remove() takes it: a file, or a link
// (its target stays); the file is closed by the wait.
TEST_F(PosixPlatformTest, RemovesANameWithTheBlocksFreedLater) {
  Directories& real = *posix_platform().directories;
  write_file("a-record", std::string(70000, 'r'));
  write_file("a-target", "t");
  ASSERT_EQ(symlink("a-target", "a-link"), 0);
  for (const char* name : {"a-record", "a-link"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(real.remove_freeing_later(name), 0);
    struct stat st {};
    EXPECT_NE(lstat(name, &st), 0);
    EXPECT_EQ(real.remove_freeing_later(name), ENOENT);
  }
  real.wait_for_freeing();
  EXPECT_EQ(removed_files_open("a-record"), 0);
  EXPECT_EQ(read_file("a-target"), "t");
}

// Files flushed at the same time: each result at its file's place.
TEST_F(PosixPlatformTest, FlushesFilesTogetherEachResultInItsPlace) {
  FileSystem& real = *posix_platform().file_system;
  std::vector<OwnedFd> files;
  for (const char* name : {"one", "two", "three"}) {
    write_file(name, "x");
    int opened = -1;
    ASSERT_EQ(real.open_existing(name, true, &opened), 0);
    files.emplace_back(opened);
  }
  const std::vector<std::vector<int>> cases = {
      {files[0].get(), files[1].get(), files[2].get()},
      {files[0].get(), -1, files[2].get()},
      {-1, files[1].get()},
      {files[2].get()},
      {},
  };
  for (const std::vector<int>& fds : cases) {
    SCOPED_TRACE(::testing::PrintToString(fds));
    std::vector<int> errors = {7, 7, 7, 7};
    real.sync_together(fds, &errors);
    ASSERT_EQ(errors.size(), fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(errors[i], fds[i] < 0 ? EBADF : 0);
  }
}

}  // namespace
}  // namespace kitprune
