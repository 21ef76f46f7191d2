#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/record_file.h"
#include "support/record_test_support.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::HeldByChild;

// Compared with the entire captured text, so the path and reason handed to report_reason must not
// show up there.
constexpr char kInUse[] = "Someone is using output binary files\r\n";

class OutputInUseTest : public testing::RecordTest {
 protected:
  // Empties the capture as it reads it, so the next comparison sees only what was printed since.
  std::string take_output() {
    std::string text = output();
    fs_.output.clear();
    return text;
  }
};

// Whether this process has any descriptor open on the file.
bool this_process_holds(const std::string& path) {
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return false;
  DIR* fds = opendir("/proc/self/fd");
  // Unable to list the descriptors, it answers true, so that an EXPECT_FALSE on it fails instead
  // of passing unproved.
  if (fds == nullptr) return true;
  bool found = false;
  while (struct dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // stat follows the link to the open file, and device plus inode identify that file whatever
    // name it was opened by.
    if (::stat(link.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      found = true;
    }
  }
  closedir(fds);
  return found;
}

TEST_F(OutputInUseTest, TrueExactlyWhileAnotherOpenOfTheB03FileExists) {
  struct Case {
    const char* what;
    std::string base_name;
    const char* held;  // the file another process holds open, or null
    int flags;
    bool in_use;
  };
  // Blanks around the base name must not matter: "out" plus 77 blanks makes an 80-character name
  // that still leads to out.b03.
  const Case cases[] = {
      {"nobody holds it", "out", nullptr, 0, false},
      {"held for reading", "out", "out.b03", O_RDONLY, true},
      {"held for reading and writing", "out", "out.b03", O_RDWR, true},
      {"held for writing", "out", "out.b03", O_WRONLY, true},
      {"only the .b01 file is held", "out", "out.b01", O_RDONLY, false},
      {"another set's .b03 file is held", "out", "other.b03", O_RDONLY, false},
      {"leading blanks, held", "   out", "out.b03", O_RDONLY, true},
      {"leading blanks, free", "   out", nullptr, 0, false},
      {"blank-padded base name, held", "out" + std::string(77, ' '), "out.b03", O_RDONLY, true},
      {"base name ending in byte E9, held", "out\xE9", "out\xE9.b03", O_RDONLY, true},
      {"base name ending in byte E9, its cut name held", "out\xE9", "out.b03", O_RDONLY, false},
  };
  // Both out.b03 and the E9 name exist, so the last case is free because the right file was
  // examined, not because it was missing.
  for (const char* name : {"out.b01", "out.b03", "other.b03", "out\xE9.b03"}) {
    write_file(name, std::string(3 * 56, 'm'));
  }
  const std::vector<std::string> before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so the holder is gone before the next case starts.
    std::unique_ptr<HeldByChild> holder;
    if (c.held != nullptr) {
      holder = std::make_unique<HeldByChild>(c.held, c.flags);
      ASSERT_TRUE(holder->holding());
    }
    EXPECT_EQ(output_files_in_use(c.base_name), c.in_use);
    EXPECT_EQ(take_output(), c.in_use ? kInUse : "");
    EXPECT_FALSE(this_process_holds("out.b03"));
    EXPECT_EQ(testing::open_channel_count(), 0);
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(read_file("out.b03"), std::string(3 * 56, 'm'));
}

TEST_F(OutputInUseTest, NoFileOfTheNameIsFreeAndNothingIsCreated) {
  EXPECT_FALSE(output_files_in_use("out"));
  // A name of 80 blanks is answered like any missing file: false, with no message.
  EXPECT_FALSE(output_files_in_use(std::string(80, ' ')));
  EXPECT_EQ(output(), "");
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// The check holds nothing afterwards: a process that opens the file after it is seen, and
// the file can be replaced at once.
TEST_F(OutputInUseTest, HoldsNothingAfterTheAnswer) {
  write_file("out.b03", std::string(56, 'h'));
  EXPECT_FALSE(output_files_in_use("out"));
  {
    HeldByChild later("out.b03", O_RDONLY);
    ASSERT_TRUE(later.holding());
    EXPECT_TRUE(output_files_in_use("out"));
  }
  EXPECT_FALSE(output_files_in_use("out"));
  ASSERT_TRUE(open_set_file("out", "b03", kOutputChannel, kB03Length, Opening::new_file));
  EXPECT_EQ(close_record_file(kOutputChannel), 0);
  EXPECT_EQ(read_file("out.b03"), "");
  // Three questions were asked but only the one during the hold printed, so the message stands
  // here exactly once.
  EXPECT_EQ(take_output(), kInUse);
}

// What cannot be taken for exclusive use counts as in use, whatever the reason.
TEST_F(OutputInUseTest, WhatCannotBeExaminedCountsAsInUse) {
  ASSERT_EQ(mkfifo("fifo.b03", 0644), 0);
  ASSERT_EQ(mkdir("dir.b03", 0755), 0);
  write_file("mine.b03", std::string(56, 'o'));
  EXPECT_TRUE(output_files_in_use("fifo"));
  EXPECT_EQ(take_output(), kInUse);
  EXPECT_TRUE(output_files_in_use("dir"));
  EXPECT_EQ(take_output(), kInUse);
  // An open of this very process is another open too; the reason says whose it is, never
  // another process's.
  ASSERT_TRUE(open_set_file("mine", "b03", kPrincipalChannel, kB03Length, Opening::existing));
  fs_.error_output.clear();
  EXPECT_TRUE(output_files_in_use("mine"));
  EXPECT_EQ(take_output(), kInUse);
  EXPECT_EQ(fs_.error_output.rfind("kitprune: mine.b03: open in this run itself", 0), 0u)
      << fs_.error_output;
  EXPECT_EQ(close_record_file(kPrincipalChannel), 0);
  EXPECT_FALSE(output_files_in_use("mine"));
  EXPECT_EQ(take_output(), "");
}

// A file without write bits that nobody holds is free: the check only reads.
TEST_F(OutputInUseTest, ReadOnlyFileNobodyHoldsIsFree) {
  write_file("ro.b03", std::string(56, 'r'));
  ASSERT_EQ(chmod("ro.b03", 0444), 0);
  EXPECT_FALSE(output_files_in_use("ro"));
  EXPECT_EQ(output(), "");
  EXPECT_EQ(read_file("ro.b03"), std::string(56, 'r'));
}

}  // namespace
}  // namespace kitprune
