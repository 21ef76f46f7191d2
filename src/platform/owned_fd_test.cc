#include "platform/owned_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/test_env.h"

namespace kitprune {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class OwnedFdTest : public testing::RecordTest {
 protected:
  int open_file() {
    int fd = -1;
    EXPECT_EQ(file_system().create_new("file-" + std::to_string(++made_), 0600, &fd), 0);
    fs_.clear_log();  // numbers are reused: count the closes of this opening only
    return fd;
  }
  int closes_of(int fd) const {
    int n = 0;
    for (const std::string& line : fs_.log()) n += line == "close " + std::to_string(fd);
    return n;
  }
  int made_ = 0;
};

// Each way an owner ends or hands on its descriptor closes it exactly once, through the
// platform, or not at all where it was released.
TEST_F(OwnedFdTest, ClosesWhatItOwnsOnceThroughThePlatform) {
  int fd = open_file();
  { OwnedFd owner(fd); }
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(closes_of(fd), 1);

  fd = open_file();
  {
    OwnedFd first(fd);
    OwnedFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), fd);
    OwnedFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(closes_of(fd), 1);

  fd = open_file();
  {
    OwnedFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner.open());
  }
  EXPECT_TRUE(is_open(fd));
  EXPECT_EQ(closes_of(fd), 0);
  EXPECT_EQ(file_system().close(fd), 0);

  const int next = open_file();
  fd = open_file();
  {
    OwnedFd owner(fd);
    EXPECT_EQ(owner.reset(next), 0);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(owner.get(), next);
  }
  EXPECT_FALSE(is_open(next));
  EXPECT_EQ(closes_of(fd), 1);
}

// A thrown end closes it too, and a failed close is given to the caller of reset.
TEST_F(OwnedFdTest, AnExceptionClosesItAndResetGivesTheCloseError) {
  const int fd = open_file();
  try {
    OwnedFd owner(fd);
    throw ProcessEnded{1};
  } catch (const ProcessEnded&) {
  }
  EXPECT_FALSE(is_open(fd));

  OwnedFd owner(open_file());
  fs_.fail_operation("close", 1, EIO);
  EXPECT_EQ(owner.reset(), EIO);
  EXPECT_FALSE(owner.open());
  EXPECT_EQ(owner.reset(), 0);
}

}  // namespace
}  // namespace kitprune
