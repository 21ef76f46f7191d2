#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "console/console.h"
#include "records/record_file.h"
#include "support/record_test_support.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::exit_status_of;
using testing::HeldByChild;
using testing::kReturned;

class RecordCopyTest : public testing::RecordTest {
 protected:
  std::string take_output() {
    std::string text = output();
    fs_.output.clear();
    return text;
  }
};

// Bytes that tell every position apart (within a period of 251).
std::string bytes_of(std::size_t n, int seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>(33 + (i + static_cast<std::size_t>(seed) * 31) % 251 % 94);
  }
  return s;
}

struct CopyCase {
  const char* what;
  std::size_t source_bytes;
  int source_length;
  std::size_t target_bytes;  // the target's old file
  int target_length;
  int status;
  std::size_t copied_bytes;  // the target's file afterwards: the source's first bytes
};

TEST_F(RecordCopyTest, TargetBecomesTheSourcesWholeRecords) {
  const CopyCase cases[] = {
      {"empty source", 0, 82, 9 * 249, 249, 0, 0},
      {"5 records over 9 longer ones", 5 * 82, 82, 9 * 249, 249, 0, 5 * 82},
      {"cut-short last record", 5 * 82 + 10, 82, 9 * 249, 249, 1, 5 * 82},
      {"cut short inside record 1", 10, 82, 3 * 82, 82, 1, 0},
      {"target longer than the source is cut", 2 * 56, 56, 10 * 56, 56, 0, 2 * 56},
      {"empty target", 3 * 24, 24, 0, 24, 0, 3 * 24},
      {"several blocks", 1000 * 82, 82, 5 * 82, 82, 0, 1000 * 82},
      {"exact blocks", 2 * 16384, 16, 16, 16, 0, 2 * 16384},
      {"several blocks, cut short", 700 * 249 + 248, 249, 0, 82, 1, 700 * 249},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = bytes_of(c.source_bytes, 1);
    write_file("source.b02", source);
    write_file("target.b02", bytes_of(c.target_bytes, 2));
    ASSERT_TRUE(open_record_file("source.b02", 30, c.source_length, Opening::existing));
    ASSERT_TRUE(open_record_file("target.b02", 31, c.target_length, Opening::existing));

    EXPECT_EQ(copy_record_file(30, 31), c.status);
    EXPECT_EQ(take_output(), "");
    EXPECT_EQ(record_length_of(31), c.source_length);
    std::string name;
    ASSERT_TRUE(file_name_of(31, &name));
    struct stat by_name, expected;
    ASSERT_EQ(::stat(name.c_str(), &by_name), 0);
    ASSERT_EQ(::stat("target.b02", &expected), 0);
    EXPECT_EQ(by_name.st_ino, expected.st_ino);
    // Both channels are open and usable afterwards.
    std::string r(static_cast<std::size_t>(c.source_length), ' ');
    const int first = c.copied_bytes > 0 ? 0 : kNoRecord;
    EXPECT_EQ(read_record(31, 1, r.data(), c.source_length, OnFailure::give_status), first);
    EXPECT_EQ(read_record(30, 1, r.data(), 1, OnFailure::give_status),
              c.source_bytes > 0 ? 0 : kNoRecord);
    EXPECT_EQ(close_record_file(30), 0);
    EXPECT_EQ(close_record_file(31), 0);

    EXPECT_EQ(read_file("target.b02"), source.substr(0, c.copied_bytes));
    EXPECT_EQ(read_file("source.b02"), source);
    EXPECT_EQ(files(), (std::vector<std::string>{"source.b02", "target.b02"}));
  }
}

// The source's records still in its block buffer are copied too.
TEST_F(RecordCopyTest, CopiesRecordsTheSourceHasNotYetWrittenOut) {
  ASSERT_TRUE(open_record_file("fresh.b01", 30, 82, Opening::new_file));
  std::string expected;
  for (int k = 1; k <= 250; ++k) {
    const std::string r = bytes_of(82, k);
    write_record(30, k, r.data(), 82);
    expected += r;
  }
  ASSERT_TRUE(open_record_file("copy.b01", 31, 82, Opening::new_file));
  EXPECT_EQ(copy_record_file(30, 31), 0);
  EXPECT_EQ(close_record_file(31), 0);
  EXPECT_EQ(read_file("copy.b01"), expected);
  EXPECT_EQ(close_record_file(30), 0);
  EXPECT_EQ(read_file("fresh.b01"), expected);
}

// A target whose file cannot be deleted: status 1 and no message; the file is left as it was.
TEST_F(RecordCopyTest, TargetThatCannotBeReplacedFailsQuietly) {
  write_file("source.b03", bytes_of(4 * 56, 1));
  const std::string old = bytes_of(3 * 56, 2);
  for (const char* reason : {"held by another process", "read-only"}) {
    SCOPED_TRACE(reason);
    ::unlink("target.b03");
    write_file("target.b03", old);
    std::unique_ptr<HeldByChild> holder;
    if (std::string(reason) == "read-only") {
      ASSERT_EQ(chmod("target.b03", 0444), 0);
    } else {
      holder = std::make_unique<HeldByChild>("target.b03", O_RDONLY);
      ASSERT_TRUE(holder->holding());
    }
    ASSERT_TRUE(open_record_file("source.b03", 30, 56, Opening::existing));
    ASSERT_TRUE(open_record_file("target.b03", 31, 56, Opening::existing));
    EXPECT_EQ(copy_record_file(30, 31), 1);
    EXPECT_EQ(take_output(), "");
    EXPECT_EQ(read_file("target.b03"), old);
    EXPECT_EQ(close_record_file(30), 0);
    EXPECT_EQ(close_record_file(31), 0);
    EXPECT_EQ(read_file("target.b03"), old);
  }
}

TEST_F(RecordCopyTest, ChannelsThatAreNotOpenFail) {
  write_file("one.b06", bytes_of(16, 1));
  ASSERT_TRUE(open_record_file("one.b06", 30, 16, Opening::existing));
  EXPECT_EQ(copy_record_file(30, 31), 1);
  EXPECT_EQ(copy_record_file(31, 30), 1);
  EXPECT_EQ(close_record_file(30), 0);
  EXPECT_EQ(read_file("one.b06"), bytes_of(16, 1));
  EXPECT_EQ(output(), "");
}

// The copy stops at a refused read; the target holds whole records of the source only,
// those before the failing read. (Through 16 KiB blocks: the kernel's copy is refused.)
TEST_F(RecordCopyTest, ARefusedSourceReadFailsTheCopy) {
  const std::string source = bytes_of(600 * 82, 1);
  write_file("source.b01", source);
  fs_.refuse_operation("copy_file_range", ENOSYS);
  for (int failing_read : {1, 2, 3}) {
    SCOPED_TRACE(failing_read);
    write_file("target.b01", "");
    ASSERT_TRUE(open_record_file("source.b01", 30, 82, Opening::existing));
    ASSERT_TRUE(open_record_file("target.b01", 31, 82, Opening::existing));
    fs_.fail_operation("read_at", failing_read, EIO);
    EXPECT_EQ(copy_record_file(30, 31), 1);
    fs_.fail_operation("", 0, 0);
    EXPECT_EQ(take_output(), "");
    EXPECT_EQ(close_record_file(31), 0);
    EXPECT_EQ(close_record_file(30), 0);
    const std::string copied = read_file("target.b01");
    EXPECT_EQ(copied.size() % 82, 0u) << copied.size() << " bytes";
    EXPECT_LT(copied.size(), source.size());
    EXPECT_EQ(copied, source.substr(0, copied.size()));
  }
}

// Filled by a copy, a scratch file is still one: same name, deleted when closed.
TEST_F(RecordCopyTest, ScratchTargetStaysAScratchFile) {
  for (std::size_t source_bytes : {std::size_t{5 * 82}, std::size_t{5 * 82 + 3}, std::size_t{0}}) {
    SCOPED_TRACE(source_bytes);
    const std::string source = bytes_of(source_bytes, 4);
    write_file("qv3.b01", source);
    ASSERT_TRUE(create_scratch_file(40, 249));
    for (int k = 1; k <= 9; ++k) write_record(40, k, "old", 3);
    ASSERT_TRUE(open_record_file("qv3.b01", 30, 82, Opening::existing));
    EXPECT_EQ(copy_record_file(30, 40), source_bytes % 82 == 0 ? 0 : 1);
    EXPECT_EQ(close_record_file(30), 0);
    EXPECT_EQ(record_length_of(40), 82);
    std::string name;
    ASSERT_TRUE(file_name_of(40, &name));
    EXPECT_EQ(name, "FOR040");
    const std::size_t whole = source_bytes / 82 * 82;
    std::string r(82, ' ');
    EXPECT_EQ(
        read_record(40, static_cast<int>(whole / 82) + 1, r.data(), 82, OnFailure::give_status),
        kNoRecord);
    if (whole > 0) {
      EXPECT_EQ(read_record(40, static_cast<int>(whole / 82), r.data(), 82, OnFailure::give_status),
                0);
      EXPECT_EQ(r, source.substr(whole - 82, 82));
    }
    EXPECT_EQ(close_record_file(40), 0);
    EXPECT_EQ(files(), std::vector<std::string>{"qv3.b01"});
  }
  // And the end of the process deletes it too.
  write_file("qv3.b01", bytes_of(3 * 82, 5));
  ASSERT_TRUE(create_scratch_file(41, 249));
  ASSERT_TRUE(open_record_file("qv3.b01", 30, 82, Opening::existing));
  ASSERT_EQ(copy_record_file(30, 41), 0);
  EXPECT_TRUE(file_exists("FOR041"));
  EXPECT_EQ(exit_status_of([] { end_process(0); }), 0);
  EXPECT_EQ(files(), std::vector<std::string>{"qv3.b01"});
  EXPECT_EQ(output(), "");
}

// A target write that the disk refuses is the error stop, not a copy reported as done.
TEST_F(RecordCopyTest, DiskFullDuringTheCopyEndsTheRun) {
  write_file("source.b02", bytes_of(200 * 249, 3));
  fs_.refuse_operation("copy_file_range", ENOSYS);  // through 16 KiB blocks
  for (bool scratch : {false, true}) {
    SCOPED_TRACE(scratch ? "scratch target" : "ordinary target");
    ASSERT_TRUE(open_record_file("source.b02", 30, 249, Opening::existing));
    if (scratch) {
      ASSERT_TRUE(create_scratch_file(41, 249));
    } else {
      ASSERT_TRUE(open_record_file("target.b02", 41, 249, Opening::new_file));
    }
    fs_.fail_operation("write_at", 1, ENOSPC);
    int status = -7;
    EXPECT_EQ(exit_status_of([&] {
                status = copy_record_file(30, 41);
                close_record_file(41);
              }),
              255);
    fs_.fail_operation("", 0, 0);
    EXPECT_EQ(status, -7);
    const std::string shown = take_output();
    EXPECT_EQ(shown.rfind("*ERR* IO-09 ", 0), 0u) << shown;
    EXPECT_NE(shown.find(error_text(ENOSPC)), std::string::npos) << shown;
    EXPECT_FALSE(file_exists("FOR041"));
  }
}

// Calls of the log that begin with `operation`.
int count_of(const std::vector<std::string>& log, const std::string& operation) {
  int n = 0;
  for (const std::string& line : log) n += line.rfind(operation + " ", 0) == 0 ? 1 : 0;
  return n;
}

// The kernel copies whole files; where it refuses, stops short or fails on the way, the
// 16 KiB blocks copy the rest, and the target ends the same, byte for byte.
TEST_F(RecordCopyTest, KernelCopyAndItsFallbacksGiveTheSameFile) {
  struct Case {
    const char* what;
    int refused;        // every copy_file_range fails with this
    std::size_t limit;  // each copy_file_range copies at most this much
    int fails_second;   // the second copy_file_range fails with this
    bool blocks;        // the 16 KiB blocks copy at least a part
  };
  const Case cases[] = {
      {"kernel", 0, 0, 0, false},
      {"refused EXDEV", EXDEV, 0, 0, true},
      {"refused EOPNOTSUPP", EOPNOTSUPP, 0, 0, true},
      {"refused ENOSYS", ENOSYS, 0, 0, true},
      {"refused EINVAL", EINVAL, 0, 0, true},
      {"short copy", 0, 1000, 0, true},
      {"EIO on the way", 0, 4u << 20, EIO, true},
  };
  // Over two kernel pieces of 4 MiB, not a multiple of a block, and a cut-short tail.
  const std::string source = bytes_of(110000 * 82 + 7, 6);
  const std::string whole = source.substr(0, source.size() - 7);
  write_file("source.b01", source);
  for (const Case& c : cases) {
    for (bool scratch : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (scratch ? ", scratch target" : ", new target"));
      ASSERT_TRUE(open_record_file("source.b01", 30, 82, Opening::existing));
      if (scratch) {
        ASSERT_TRUE(create_scratch_file(40, 82));
      } else {
        ASSERT_TRUE(open_record_file("target.b01", 40, 82, Opening::new_file));
      }
      if (c.refused != 0) fs_.refuse_operation("copy_file_range", c.refused);
      fs_.limit_copies(c.limit);
      if (c.fails_second != 0) fs_.fail_operation("copy_file_range", 2, c.fails_second);
      fs_.clear_log();
      EXPECT_EQ(copy_record_file(30, 40), 1);  // the cut-short tail
      const std::vector<std::string> log = fs_.log();
      fs_.refuse_operation("copy_file_range", 0);
      fs_.limit_copies(0);
      fs_.fail_operation("", 0, 0);
      EXPECT_GE(count_of(log, "copy_file_range"), 1);
      EXPECT_EQ(count_of(log, "write_at") > 0, c.blocks) << ::testing::PrintToString(log);
      // Read back through the channel first: its buffer agrees with the file.
      std::string last(82, ' ');
      EXPECT_EQ(read_record(40, 110000, last.data(), 82, OnFailure::give_status), 0);
      EXPECT_EQ(last, whole.substr(whole.size() - 82));
      EXPECT_EQ(read_record(40, 110001, last.data(), 82, OnFailure::give_status), kNoRecord);
      if (scratch && !c.blocks) {
        // Copied by the kernel alone, the file holds it all (no record waits in the buffer).
        EXPECT_TRUE(read_file("FOR040") == whole);
      }
      EXPECT_EQ(close_record_file(30), 0);
      EXPECT_EQ(close_record_file(40), 0);
      if (!scratch) {
        EXPECT_TRUE(read_file("target.b01") == whole);
        ::unlink("target.b01");
      }
      EXPECT_EQ(take_output(), "");
    }
  }
}

// A run moved by other than whole pages (records after a removed one) goes through a buffer
// in whole pieces of the target, not through the kernel: the same bytes at the new place; a
// refused read on the way leaves whole records before it (status 1); a refused write is the
// error stop.
TEST_F(RecordCopyTest, ShiftedRunGivesTheSameRecordsThroughABuffer) {
  struct Case {
    const char* what;
    const char* failing;  // the call that fails, its second one, or "" for none
    int error;
    int ended;  // kReturned, or the exit status of the error stop
  };
  const Case cases[] = {
      {"whole", "", 0, kReturned},
      {"read refused on the way", "read_at", EIO, kReturned},
      {"write refused on the way", "write_at", ENOSPC, 255},
  };
  // Several pieces of 256 KiB, and a first record that is not copied.
  const std::string source = bytes_of(30000 * 82, 8);
  write_file("source.b01", source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(open_record_file("source.b01", 30, 82, Opening::existing));
    ASSERT_TRUE(open_record_file("target.b01", 31, 82, Opening::new_file));
    fs_.clear_log();
    fs_.fail_operation(c.failing, 2, c.error);
    int status = -7;
    const int ended = exit_status_of([&] { status = copy_records(30, 2, 31, 1, -1); });
    fs_.fail_operation("", 0, 0);
    const std::vector<std::string> log = fs_.log();
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(count_of(log, "copy_file_range"), 0) << ::testing::PrintToString(log);
    if (ended != kReturned) {
      EXPECT_EQ(
          take_output().rfind("*ERR* IO-09 " + error_text(c.error) + ": writing target.b01", 0),
          0u);
      continue;
    }
    EXPECT_EQ(take_output(), "");
    EXPECT_EQ(status, c.error == 0 ? 0 : 1);
    EXPECT_EQ(close_record_file(30), 0);
    EXPECT_EQ(close_record_file(31), 0);
    const std::string copied = read_file("target.b01");
    if (c.error == 0) {
      EXPECT_TRUE(copied == source.substr(82));
    } else {
      EXPECT_EQ(copied.size() % 82, 0u) << copied.size() << " bytes";
      EXPECT_GT(copied.size(), 0u);
      EXPECT_LT(copied.size(), source.size() - 82);
      EXPECT_TRUE(copied == source.substr(82, copied.size()));
    }
    ::unlink("target.b01");
  }
}

// A kernel copy that fails half-way, where the blocks fail too: a refused read leaves the
// whole records copied before it (status 1); a refused write is the error stop.
TEST_F(RecordCopyTest, KernelCopyFailingHalfWayLeavesWholeRecords) {
  const std::string source = bytes_of(300 * 82, 7);
  write_file("source.b01", source);
  for (const char* side : {"read_at", "write_at"}) {
    SCOPED_TRACE(side);
    const bool reading = std::string(side) == "read_at";
    ASSERT_TRUE(open_record_file("source.b01", 30, 82, Opening::existing));
    ASSERT_TRUE(open_record_file("target.b01", 31, 82, Opening::new_file));
    fs_.limit_copies(1000);  // not a whole number of records
    fs_.fail_operation("copy_file_range", 2, reading ? EIO : ENOSPC);
    fs_.refuse_operation(side, reading ? EIO : ENOSPC);
    int status = -7;
    const int ended = exit_status_of([&] { status = copy_record_file(30, 31); });
    fs_.refuse_operation(side, 0);
    fs_.limit_copies(0);
    fs_.fail_operation("", 0, 0);
    if (reading) {
      EXPECT_EQ(ended, kReturned);
      EXPECT_EQ(status, 1);
      EXPECT_EQ(take_output(), "");
      EXPECT_EQ(close_record_file(31), 0);
      EXPECT_EQ(close_record_file(30), 0);
      EXPECT_EQ(read_file("target.b01"), source.substr(0, 1000 / 82 * 82));
    } else {
      EXPECT_EQ(ended, 255);
      const std::string shown = take_output();
      EXPECT_EQ(shown.rfind("*ERR* IO-09 " + error_text(ENOSPC) + ": writing target.b01", 0), 0u)
          << shown;
      EXPECT_EQ(testing::open_channel_count(), 0);
    }
  }
}

// A file that is empty already is never cut: not a new scratch file, not a new output file
// filled by a copy. A leftover scratch file with content is not cut either: it is removed,
// and a new file takes its name.
TEST_F(RecordCopyTest, EmptyFilesAreNotTruncated) {
  write_file("source.b04", bytes_of(2000 * 32, 8));
  ASSERT_TRUE(open_record_file("source.b04", 30, 32, Opening::existing));
  fs_.clear_log();
  ASSERT_TRUE(create_scratch_file(40, 32));
  ASSERT_EQ(copy_record_file(30, 40), 0);
  ASSERT_TRUE(open_record_file("target.b04", 31, 32, Opening::new_file));
  ASSERT_EQ(copy_record_file(30, 31), 0);
  EXPECT_EQ(count_of(fs_.log(), "truncate"), 0) << ::testing::PrintToString(fs_.log());
  EXPECT_EQ(close_record_file(31), 0);
  EXPECT_EQ(close_record_file(40), 0);
  write_file("FOR041", "left over");
  // Held open here, the old file keeps its inode, which the new file then cannot have.
  const int left_fd = ::open("FOR041", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(left_fd, 0);
  struct stat left {};
  ASSERT_EQ(::fstat(left_fd, &left), 0);
  fs_.clear_log();
  ASSERT_TRUE(create_scratch_file(41, 32));
  EXPECT_EQ(count_of(fs_.log(), "truncate"), 0) << ::testing::PrintToString(fs_.log());
  EXPECT_EQ(count_of(fs_.log(), "remove"), 1) << ::testing::PrintToString(fs_.log());
  EXPECT_EQ(read_file("FOR041"), "");
  struct stat made {};
  ASSERT_EQ(::stat("FOR041", &made), 0);
  EXPECT_NE(made.st_ino, left.st_ino);
  ::close(left_fd);
  EXPECT_EQ(close_record_file(41), 0);
  EXPECT_EQ(close_record_file(30), 0);
  EXPECT_EQ(files(), (std::vector<std::string>{"source.b04", "target.b04"}));
}

}  // namespace
}  // namespace kitprune
