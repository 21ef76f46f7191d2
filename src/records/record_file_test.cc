#include "records/record_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/channel_table.h"
#include "support/record_test_support.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::exit_status_of;
using testing::HeldByChild;

// Adds to the base fixture two helpers that the cases below lean on: console text taken in
// portions, and a file size that tells a missing file from an empty one.
class RecordFileTest : public testing::RecordTest {
 protected:
  // Console output since the last call.
  std::string take_output() {
    std::string text = output();
    // The text is dropped once taken, so that each case in a loop can compare the full console
    // text with its own expectation and not with that of earlier cases.
    fs_.output.clear();
    return text;
  }
  // A file that cannot be examined gives UINT64_MAX, so a check for size 0 fails on a missing file
  // instead of passing.
  std::uint64_t size_of(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
  }
};

// Bytes that differ from record to record and from column to column, so that a record read
// from the wrong place shows.
std::string pattern(std::size_t n, int seed = 0) {
  std::string bytes(n, ' ');
  for (std::size_t i = 0; i < n; ++i) {
    // The factor 7 alone would repeat every 26 bytes; adding i / 13 shifts the letters by one more
    // each 13 bytes, so the text repeats only after 169. With records of 24 bytes, record 1 starts
    // with 'A' (i = 0) and record 2 with 'N' (i = 24: 168 + 1 = 169, and 169 % 26 = 13). The seed
    // shifts all letters, so seeds that are 26 apart give the same text.
    bytes[i] = static_cast<char>('A' + (i * 7 + i / 13 + static_cast<std::size_t>(seed)) % 26);
  }
  return bytes;
}

// Reads with give_status, so a failing read comes back through status and the test goes on.
std::string read_k(int channel, int k, int n, int* status) {
  // The filler '#' never occurs in pattern(), which gives only capital letters, so bytes that the
  // read left alone can be recognised afterwards.
  std::string destination(static_cast<std::size_t>(n), '#');
  *status = read_record(channel, k, destination.data(), n, OnFailure::give_status);
  return destination;
}

// --- reading -------------------------------------------------------------------------------

struct ReadCase {
  const char* what;
  // The length decides whether the last record is whole: with records of 24 bytes, 72 is three
  // whole records and 82 is three and a further 10 bytes.
  std::size_t file_bytes;
  int k;
  // Bytes wanted, which may be fewer than the record length; the read then gives the leading part
  // of the record.
  int n;
  int expected;  // 0, kNoRecord, or kFailure for any positive status
};
// A marker for the table, not a status that a read must return: the test looks only for a status
// above 0. It has to differ from 0 and kNoRecord, or those cases would be judged by the wrong
// branch.
constexpr int kFailure = 1000;

TEST_F(RecordFileTest, ReadStatusesByRecordNumberAndFileLength) {
  constexpr int kLength = 24;
  // In the 82-byte file record 4 starts at byte 72 and holds 10 bytes, so asking for 10 succeeds
  // and asking for 11 fails, while record 5 would start at 96, past the end, and gives kNoRecord.
  // A record number below 1 is a failure even in an empty file, so it must not be reported as a
  // mere end of file.
  const ReadCase cases[] = {
      {"first record", 72, 1, 24, 0},
      {"last record", 72, 3, 24, 0},
      {"one past the last", 72, 4, 24, kNoRecord},
      {"far past the last", 72, 100, 24, kNoRecord},
      {"record 0", 72, 0, 24, kFailure},
      {"negative record", 72, -3, 24, kFailure},
      {"leading part of a record", 72, 2, 2, 0},
      {"destination longer than the record", 72, 1, 25, kFailure},
      {"empty file", 0, 1, 24, kNoRecord},
      {"record 0 of an empty file", 0, 0, 24, kFailure},
      {"whole records before a cut", 82, 3, 24, 0},
      {"cut-short last record, whole destination", 82, 4, 24, kFailure},
      {"cut-short last record, the bytes it holds", 82, 4, 10, 0},
      {"cut-short last record, one byte more", 82, 4, 11, kFailure},
      {"past the cut-short record", 82, 5, 24, kNoRecord},
      {"a file of one byte", 1, 1, 1, 0},
      {"a file of one byte, two wanted", 1, 1, 2, kFailure},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = pattern(c.file_bytes);
    write_file("in.b05", content);
    ASSERT_TRUE(open_record_file("in.b05", kPrincipalChannel, kLength, Opening::existing));
    int status = 0;
    const std::string got = read_k(kPrincipalChannel, c.k, c.n, &status);
    if (c.expected == kFailure) {
      EXPECT_GT(status, 0);
    } else {
      EXPECT_EQ(status, c.expected);
    }
    if (c.expected == 0) {
      // Record k starts at (k - 1) * 24, so record 3 at byte 48. The bytes are compared only after
      // a success; the table promises nothing about the destination after a failure.
      EXPECT_EQ(got, content.substr(static_cast<std::size_t>((c.k - 1) * kLength),
                                    static_cast<std::size_t>(c.n)));
    }
    EXPECT_EQ(close_record_file(kPrincipalChannel), 0);
    // With give_status even the failing reads must leave the console empty; reporting is then up
    // to the caller.
    EXPECT_EQ(take_output(), "");
  }
}

// A failing read for which no status was asked is the error stop: exit status -1.
TEST_F(RecordFileTest, ReadWithoutStatusEndsTheRunOnEveryFailure) {
  struct Case {
    const char* what;
    int k;
    int n;
    const char* line_start;
    const char* words;
  };
  const Case cases[] = {
      {"past the end", 4, 24, "*ERR* IO-09 ", "end of file"},
      {"record 0", 0, 24, "*ERR* IO-25 ", ""},
      {"cut-short record", 3, 24, "*ERR* IO-23 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 53 bytes are two whole records and 5 bytes of a third. Record 3 starts at 48 and is cut
    // short, while record 4 would start at 72, past the end, so the two failures carry different
    // error numbers.
    write_file("in.b05", pattern(2 * 24 + 5));
    ASSERT_TRUE(open_record_file("in.b05", kPrincipalChannel, 24, Opening::existing));
    std::string destination(static_cast<std::size_t>(c.n), ' ');
    // An exit status keeps only the low eight bits, so -1 is seen as 255.
    EXPECT_EQ(exit_status_of([&] {
                read_record(kPrincipalChannel, c.k, destination.data(), c.n, OnFailure::error_stop);
              }),
              255);
    const std::string shown = take_output();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(shown.rfind(c.line_start, 0), 0u) << shown;
    EXPECT_NE(shown.find(c.words), std::string::npos) << shown;
    // The first line end must also be the last two characters, which rules out a second line.
    EXPECT_EQ(shown.find("\r\n"), shown.size() - 2) << "one line only: " << shown;
    // The end of the process closed the channel.
    EXPECT_EQ(testing::open_channel_count(), 0);
  }
}

// --- writing -------------------------------------------------------------------------------

TEST_F(RecordFileTest, WrittenRecordsAreBlankPaddedNeverFilledFromOldContent) {
  struct Case {
    const char* what;
    int length;
    std::string old_content;  // empty: a new file
    int k;
    std::string text;
    std::string expected;
  };
  const std::string x24(24, 'x');
  // The old records are full of 'x' or 'q', so an old byte left behind the new text would show
  // among the blanks. In the second case record 2 covers bytes 24 to 47: "ab" and 22 blanks, with
  // the x's before and after it untouched.
  const Case cases[] = {
      {"16 characters into a new file of length 24", 24, "", 1, "ABCDEFGHIJKLMNOP",
       "ABCDEFGHIJKLMNOP        "},
      {"short text over an old record", 24, x24 + x24 + x24, 2, "ab",
       x24 + "ab" + std::string(22, ' ') + x24},
      {"a text of the full length", 24, x24, 1, pattern(24), pattern(24)},
      {"one character into a record of 249", 249, "", 1, "Z", std::string("Z").append(248, ' ')},
      {"appended after old records", 16, std::string(16, 'q'), 2, "new",
       std::string(16, 'q') + "new" + std::string(13, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("out.b06");
    // A case without old content starts with no file at all, hence new_file below; the others need
    // the file in place before it is opened as existing.
    if (!c.old_content.empty()) write_file("out.b06", c.old_content);
    ASSERT_TRUE(open_record_file("out.b06", kOutputChannel, c.length,
                                 c.old_content.empty() ? Opening::new_file : Opening::existing));
    write_record(kOutputChannel, c.k, c.text.data(), static_cast<int>(c.text.size()));
    // The channel reads its own buffered write.
    int status = 1;
    EXPECT_EQ(read_k(kOutputChannel, c.k, c.length, &status),
              c.expected.substr(static_cast<std::size_t>((c.k - 1) * c.length),
                                static_cast<std::size_t>(c.length)));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
    // Only after the close is the file itself compared, and as a whole, so damage to neighbouring
    // records or a wrong length also shows.
    EXPECT_EQ(read_file("out.b06"), c.expected);
  }
  EXPECT_EQ(take_output(), "");
}

// Each broken rule must end the run before any byte reaches the file. The record number must be at
// least 1, and the text may not be longer than the record.
TEST_F(RecordFileTest, WritesThatBreakTheRulesEndTheRun) {
  struct Case {
    const char* what;
    int k;
    int n;
    const char* line_start;
  };
  const Case cases[] = {
      {"record 0", 0, 4, "*ERR* IO-25 "},
      {"negative record", -1, 4, "*ERR* IO-25 "},
      {"text longer than the record", 1, 25, "*ERR* IO-23 "},
  };
  // One character more than the record length of 24, so the third case is the smallest text that
  // is too long.
  const std::string text = pattern(25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(open_record_file("out.b05", kOutputChannel, 24, Opening::new_file));
    EXPECT_EQ(exit_status_of([&] { write_record(kOutputChannel, c.k, text.data(), c.n); }), 255);
    const std::string shown = take_output();
    EXPECT_EQ(shown.rfind(c.line_start, 0), 0u) << shown;
    // The channel was opened on a new file, so an empty file here means that the refused write was
    // not flushed when the run ended.
    EXPECT_EQ(read_file("out.b05"), "");
  }
}

TEST_F(RecordFileTest, FileWrittenRecordAfterRecordGrowsByOneRecordEach) {
  for (int length : {24, 82, 249}) {
    SCOPED_TRACE(length);
    // Enough records to fill more than two blocks.
    const int n = 2 * 16384 / length + 3;
    std::string expected;
    ASSERT_TRUE(open_record_file("grow.b02", kOutputChannel, length, Opening::new_file));
    for (int k = 1; k <= n; ++k) {
      // The record number is the seed, so neighbouring records differ and one written at the wrong
      // place shows in the final comparison.
      const std::string r = pattern(static_cast<std::size_t>(length), k);
      write_record(kOutputChannel, k, r.data(), length);
      expected += r;
      if (k == 3) {
        // Records 1 to 3 of a new file: 3*L bytes as the channel sees it.
        int status = 0;
        // The end of the file must be judged with the buffered records counted in. Record 4 starts
        // exactly at 3 * length, so it is the first one missing, and its read must leave the '#'
        // filler as it was.
        EXPECT_EQ(read_k(kOutputChannel, 4, length, &status), std::string(length, '#'));
        EXPECT_EQ(status, kNoRecord);
      }
    }
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
    EXPECT_EQ(size_of("grow.b02"), static_cast<std::uint64_t>(n) * length);
    EXPECT_EQ(read_file("grow.b02"), expected);

    // Reopened as an existing file, it grows from its end.
    ASSERT_TRUE(open_record_file("grow.b02", kOutputChannel, length, Opening::existing));
    const std::string last = pattern(static_cast<std::size_t>(length), 999);
    // Record n + 1 starts exactly at the current end, so the write extends the file by one record
    // and leaves no gap.
    write_record(kOutputChannel, n + 1, last.data(), length);
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
    EXPECT_EQ(read_file("grow.b02"), expected + last);
  }
}

// --- block boundaries ----------------------------------------------------------------------

// Record 164 of length 100 lies at bytes 16300-16399, across the first block boundary;
// record 328 across the second.
TEST_F(RecordFileTest, RecordAcrossABlockBoundaryReadsAndWritesWhole) {
  constexpr int kLength = 100;
  const std::string content = pattern(400 * kLength);
  write_file("big.b04", content);
  auto on_disk = [&](int k) { return content.substr((k - 1) * kLength, kLength); };

  ASSERT_TRUE(open_record_file("big.b04", kPrincipalChannel, kLength, Opening::existing));
  int status = 1;
  // The order jumps forward and back between blocks and comes to 164 twice, so a read that spans
  // two blocks is tried with different blocks held before it. Records 163 and 165 are the
  // neighbours on either side of the boundary record, and 400 is the last of the file.
  for (int k : {164, 1, 328, 164, 163, 165, 400}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(read_k(kPrincipalChannel, k, kLength, &status), on_disk(k));
    EXPECT_EQ(status, 0);
  }
  // A leading part that ends before the boundary, and one that crosses it.
  EXPECT_EQ(read_k(kPrincipalChannel, 164, 84, &status), on_disk(164).substr(0, 84));
  // Record 164 starts at byte 16300, so its first 84 bytes end at 16383, the last of the first
  // block. The 85th byte is 16384 and has to come from the second block.
  EXPECT_EQ(read_k(kPrincipalChannel, 164, 85, &status), on_disk(164).substr(0, 85));

  // The text has 18 + 70 = 88 characters, so it crosses the boundary by 4 and the 12 padding
  // blanks all fall into the second block.
  const std::string changed = "straddling record " + std::string(70, '*');
  write_record(kPrincipalChannel, 164, changed.data(), static_cast<int>(changed.size()));
  const std::string padded = testing::record(changed, kLength);
  // Read back before the close, so both parts of the record must be visible through the channel
  // even if one of them has not been written out yet.
  EXPECT_EQ(read_k(kPrincipalChannel, 164, kLength, &status), padded);
  EXPECT_EQ(read_k(kPrincipalChannel, 163, kLength, &status), on_disk(163));
  EXPECT_EQ(read_k(kPrincipalChannel, 165, kLength, &status), on_disk(165));
  EXPECT_EQ(read_k(kPrincipalChannel, 1, kLength, &status), on_disk(1));
  // The reads between have moved the buffer to other places, so this shows that the changed record
  // survives a change of block.
  EXPECT_EQ(read_k(kPrincipalChannel, 164, kLength, &status), padded);
  EXPECT_EQ(close_record_file(kPrincipalChannel), 0);

  std::string expected = content;
  // Record 164 starts at 163 * 100; all the other bytes must be those of the original content.
  expected.replace(163 * kLength, kLength, padded);
  EXPECT_EQ(read_file("big.b04"), expected);
}

// Only the one block is held: a read from another block sees the file as it is now.
TEST_F(RecordFileTest, NothingIsCachedBeyondTheBlockBuffer) {
  constexpr int kLength = 100;
  write_file("shared.b04", pattern(400 * kLength));
  ASSERT_TRUE(open_record_file("shared.b04", kPrincipalChannel, kLength, Opening::existing));
  int status = 1;
  // Brings block 0 into the buffer before the file is changed from outside.
  read_k(kPrincipalChannel, 1, kLength, &status);
  ASSERT_EQ(status, 0);
  // Another writer changes records 1 and 200 (blocks 0 and 1) behind the channel's back.
  const int fd = ::open("shared.b04", O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string changed(kLength, '!');
  // Record 200 starts at 199 * 100 = 19900, which lies in block 1.
  ASSERT_EQ(pwrite(fd, changed.data(), kLength, 199 * kLength), kLength);
  ASSERT_EQ(pwrite(fd, changed.data(), kLength, 0), kLength);
  ::close(fd);
  // Record 200 has to be read first: it takes the buffer away from block 0, so that record 1 must
  // then come from the disk again. Asked for first, record 1 could still be answered from the old
  // buffer.
  EXPECT_EQ(read_k(kPrincipalChannel, 200, kLength, &status), changed);
  EXPECT_EQ(read_k(kPrincipalChannel, 1, kLength, &status), changed);
  EXPECT_EQ(close_record_file(kPrincipalChannel), 0);
}

// A pass over a file moves whole blocks: about one read or write call per 16 KiB block, not
// one per record.
TEST_F(RecordFileTest, SequentialPassesCostOneCallPerBlock) {
  auto count = [this](const std::string& operation) {
    int n = 0;
    // Each log line starts with the name of the operation. The blank after the name keeps a longer
    // name with the same beginning from being counted.
    for (const std::string& line : fs_.log()) n += line.rfind(operation + " ", 0) == 0;
    return n;
  };
  for (int length : {82, 249, 24}) {
    SCOPED_TRACE(length);
    const int records = 50 * 16384 / length;
    // Rounds up to whole blocks. For length 82 there are 9990 records, or 819180 bytes, just short
    // of 50 * 16384 = 819200, so 50 blocks.
    const int blocks = static_cast<int>((static_cast<long>(records) * length + 16383) / 16384);
    fs_.clear_log();
    ASSERT_TRUE(open_record_file("pass.b02", kOutputChannel, length, Opening::new_file));
    const std::string r = pattern(static_cast<std::size_t>(length));
    for (int k = 1; k <= records; ++k) write_record(kOutputChannel, k, r.data(), length);
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
    // One call above the block count is tolerated, while a call per record would be far off: 9990
    // against 51 for length 82.
    EXPECT_LE(count("write_at"), blocks + 1);
    // Filling a new file in order needs nothing from the disk, so a block must not be read before
    // it is written.
    EXPECT_EQ(count("read_at"), 0);

    fs_.clear_log();
    ASSERT_TRUE(open_record_file("pass.b02", kPrincipalChannel, length, Opening::existing));
    int status = 0;
    // The loop stops at the first failure, so that status still holds it for the check below;
    // otherwise a later good read would hide it.
    for (int k = 1; k <= records && status == 0; ++k) read_k(kPrincipalChannel, k, length, &status);
    EXPECT_EQ(status, 0);
    EXPECT_LE(count("read_at"), blocks + 1);
    EXPECT_EQ(close_record_file(kPrincipalChannel), 0);
    // A pass that only reads leaves nothing to write out, not even at the close.
    EXPECT_EQ(count("write_at"), 0);

    // A copy is a pass over both files.
    ASSERT_TRUE(open_record_file("pass.b02", kPrincipalChannel, length, Opening::existing));
    ASSERT_TRUE(open_record_file("copy.b02", kOutputChannel, length, Opening::new_file));
    // Cleared after both opens, so that only the copy and the two closes are counted.
    fs_.clear_log();
    EXPECT_EQ(copy_record_file(kPrincipalChannel, kOutputChannel), 0);
    // The output is closed before the counts are taken because its last block may be written only
    // then.
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
    EXPECT_EQ(close_record_file(kPrincipalChannel), 0);
    EXPECT_LE(count("read_at"), blocks + 1);
    EXPECT_LE(count("write_at"), blocks + 1);
    EXPECT_EQ(read_file("copy.b02"), read_file("pass.b02"));
  }
}

// Reads and writes in any order through one channel always see what that channel wrote, and
// the file ends exactly as a model of it says.
TEST_F(RecordFileTest, MixedReadsAndWritesAgreeWithAModelOfTheFile) {
  // The last two lengths are the edges of the block size: a record of 16384 bytes fills one block
  // exactly, and one of 16385 always touches at least two.
  for (int length : {100, 249, 82, 16384, 16385}) {
    SCOPED_TRACE(length);
    int records = 3 * 16384 / length + 2;
    std::string model = pattern(static_cast<std::size_t>(records) * length, length);
    write_file("mixed.b03", model);
    ASSERT_TRUE(open_record_file("mixed.b03", kOutputChannel, length, Opening::existing));
    // A fixed start value for each length makes every run take the same steps, so a failure at a
    // given step can be repeated.
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(length);
    auto next = [&seed](int bound) {
      seed = seed * 1103515245u + 12345u;
      // The lowest bits of such a generator repeat after very few steps; the lowest one simply
      // alternates. The shift drops eight of them, so next(2) does not just switch between reading
      // and writing.
      return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(bound));
    };
    for (int step = 0; step < 600; ++step) {
      SCOPED_TRACE(step);
      const int k = 1 + next(records + 1);  // up to one record past the end
      // From 1 to the full length, so both partial reads and texts that need padding occur.
      const int n = 1 + next(length);
      if (next(2) == 0) {
        int status = 0;
        const std::string got = read_k(kOutputChannel, k, n, &status);
        if (k > records) {
          ASSERT_EQ(status, kNoRecord);
        } else {
          ASSERT_EQ(status, 0);
          ASSERT_EQ(got, model.substr(static_cast<std::size_t>(k - 1) * length, n));
        }
      } else {
        const std::string text = pattern(static_cast<std::size_t>(n), step);
        write_record(kOutputChannel, k, text.data(), n);
        const std::string padded = testing::record(text, static_cast<std::size_t>(length));
        // As k is at most records + 1, a write past the end appends exactly one record and the
        // model needs no rule for gaps.
        if (k > records) {
          model += padded;
          records = k;
        } else {
          // The whole record is replaced, not only the n characters given, since a write blanks
          // the rest of the record.
          model.replace(static_cast<std::size_t>(k - 1) * length, length, padded);
        }
      }
    }
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
    EXPECT_EQ(read_file("mixed.b03"), model);
  }
}

// --- opening -------------------------------------------------------------------------------

TEST_F(RecordFileTest, CreateModeDeletesTheOldFileAndOpensANewEmptyOne) {
  write_file("old.b04", pattern(5 * 32));
  // A second name of the old file shows that it was deleted, not emptied in place.
  ASSERT_EQ(::link("old.b04", "second-name"), 0);
  ASSERT_TRUE(open_record_file("old.b04", kOutputChannel, 32, Opening::new_file));
  EXPECT_EQ(take_output(), "");
  int status = 0;
  read_k(kOutputChannel, 1, 32, &status);
  EXPECT_EQ(status, kNoRecord);
  EXPECT_EQ(size_of("old.b04"), 0u);
  // The old bytes are still there under the second name, so the new file is a separate one and the
  // old was not truncated.
  EXPECT_EQ(read_file("second-name"), pattern(5 * 32));
  write_record(kOutputChannel, 1, "fresh", 5);
  EXPECT_EQ(close_record_file(kOutputChannel), 0);
  EXPECT_EQ(read_file("old.b04"), testing::record("fresh", 32));
  EXPECT_EQ(read_file("second-name"), pattern(5 * 32));
  // Also shows that replacing the file left no extra file in the directory.
  EXPECT_EQ(files(), (std::vector<std::string>{"old.b04", "second-name"}));
}

// The opens that are refused, each with the message it shows (the files they name are made
// by the test below).
struct RefusedOpen {
  const char* what;
  // Held as a function, so that building the table opens nothing and each open runs within its own
  // case.
  std::function<bool()> open;
  std::string expected;
};
std::vector<RefusedOpen> refused_opens(const std::string& nul_name) {
  // The inner function copies the name because it runs after this call has returned, when the
  // parameter no longer exists.
  auto existing = [](std::string name) {
    return [name] { return open_record_file(name, kPrincipalChannel, 82, Opening::existing); };
  };
  auto created = [](std::string name) {
    return [name] { return open_record_file(name, kOutputChannel, 82, Opening::new_file); };
  };
  // In the messages leading blanks stay and trailing blanks go, and an all-blank name leaves just
  // the words. An existing file that is no regular file counts as missing. For a new file the
  // words tell which step was refused: "Cannot delete" when an old file could not be removed,
  // otherwise "Cannot open".
  return {
      {"missing file", existing("nofile.b01"), "Missing file nofile.b01\r\n"},
      {"missing file, leading blanks shown", existing("   nofile.b01"),
       "Missing file    nofile.b01\r\n"},
      {"missing file, blank-padded name", existing("nofile.b01" + std::string(70, ' ')),
       "Missing file nofile.b01\r\n"},
      {"missing directory", existing("nodir/x.b01"), "Missing file nodir/x.b01\r\n"},
      {"a FIFO as existing file", existing("pipe.b01"), "Missing file pipe.b01\r\n"},
      {"a directory as existing file", existing("dir.b01"), "Missing file dir.b01\r\n"},
      {"a name with a NUL byte as existing file", existing(nul_name),
       "Missing file " + nul_name + "\r\n"},
      {"an all-blank name as existing file", existing(std::string(80, ' ')), "Missing file\r\n"},
      {"a new file in a missing directory", created("nodir/x.b01"),
       "Cannot open file nodir/x.b01\r\n"},
      {"a directory as new file", created("dir.b01"), "Cannot open file dir.b01\r\n"},
      {"a FIFO as new file", created("pipe.b01"), "Cannot open file pipe.b01\r\n"},
      {"a name with a NUL byte as new file", created(nul_name),
       "Cannot open file " + nul_name + "\r\n"},
      {"an all-blank name as new file", created(std::string(80, ' ')), "Cannot open file\r\n"},
      {"a read-only file replaced", created("ro.b01"), "Cannot delete file ro.b01\r\n"},
      {"set file missing, leading blanks shown",
       [] { return open_set_file("  qv3", "b01", kPrincipalChannel, 82, Opening::existing); },
       "Missing file   qv3.b01\r\n"},
      {"set file missing, base name ending in byte E9",
       [] { return open_set_file("qv3\xE9", "b01", kPrincipalChannel, 82, Opening::existing); },
       "Missing file qv3\xE9.b01\r\n"},
      {"set file missing, blank-padded base name",
       [] {
         return open_set_file("qv3" + std::string(77, ' '), "b01", kPrincipalChannel, 82,
                              Opening::existing);
       },
       "Missing file qv3.b01\r\n"},
  };
}

TEST_F(RecordFileTest, EveryRefusedOpenShowsItsMessageAndChangesNothing) {
  // Opening a FIFO can wait for a partner at the other end, so its refusal must come without such
  // a wait or the test would hang.
  ASSERT_EQ(mkfifo("pipe.b01", 0644), 0);
  ASSERT_EQ(mkdir("dir.b01", 0755), 0);
  // This is the file that a name cut at its NUL byte would lead to, so its content shows whether
  // that name was shortened on the way.
  write_file("ab", "keep me");
  write_file("ro.b01", pattern(82));
  ASSERT_EQ(chmod("ro.b01", 0444), 0);
  // The length is given because the text alone would end at the NUL byte, leaving "ab".
  const std::string nul_name("ab\0cd", 5);
  const std::vector<std::string> before = files();
  take_output();
  for (const RefusedOpen& c : refused_opens(nul_name)) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.open());
    EXPECT_EQ(take_output(), c.expected);
    // A refused open must leave its channel free, not half open.
    EXPECT_EQ(testing::open_channel_count(), 0);
    // The names are compared after each case, so that a file made or lost is tied to the open that
    // did it.
    EXPECT_EQ(files(), before);
  }
  EXPECT_EQ(read_file("ab"), "keep me");
  EXPECT_EQ(read_file("ro.b01"), pattern(82));
}

TEST_F(RecordFileTest, NamesReachTheFileSystemWithoutLeadingBlanks) {
  write_file("lead.b01", pattern(82));
  // An all-blank base name leaves only the dot and the extension. The different seeds make the
  // record read tell which file was opened.
  write_file(".b01", pattern(82, 3));
  // The hexadecimal escape ends at the dot, which is no hexadecimal digit; a letter from a to f
  // directly after it would be taken into the escape.
  write_file("qv3\xE9.b02", pattern(249, 4));
  struct Case {
    const char* what;
    std::function<bool()> open;
    std::string expected_record;
  };
  const Case cases[] = {
      {"leading blanks", [] { return open_record_file("   lead.b01", 30, 82, Opening::existing); },
       pattern(82)},
      {"set file of an all-blank base name",
       [] { return open_set_file(std::string(80, ' '), "b01", 30, 82, Opening::existing); },
       pattern(82, 3)},
      {"set file of a base name ending in byte E9",
       [] { return open_set_file("qv3\xE9", "b02", 30, 249, Opening::existing); }, pattern(249, 4)},
      {"set file with leading blanks, long extension cut to 3",
       [] { return open_set_file("  lead", "b01x", 30, 82, Opening::existing); }, pattern(82)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.open());
    int status = 1;
    EXPECT_EQ(read_k(30, 1, static_cast<int>(c.expected_record.size()), &status),
              c.expected_record);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(close_record_file(30), 0);
  }
  EXPECT_EQ(output(), "");
}

// The name is never cut at 80 characters: the six files of a 78-character base name differ.
TEST_F(RecordFileTest, LongBaseNameGivesSixDistinctSetFiles) {
  // With the dot and the extension the names have 82 characters. Cut at 80 they would all end in
  // ".b" and be one file, each open replacing the last.
  const std::string base(78, 'n');
  const char* extensions[] = {"b01", "b02", "b03", "b04", "b05", "b06"};
  for (const char* extension : extensions) {
    ASSERT_TRUE(open_set_file(base, extension, kOutputChannel, 16, Opening::new_file));
    // The extension itself is the content, so that each file tells which open made it.
    write_record(kOutputChannel, 1, extension, 3);
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
  }
  for (const char* extension : extensions) {
    EXPECT_EQ(read_file(base + "." + extension), testing::record(extension, 16)) << extension;
  }
  EXPECT_EQ(files().size(), 6u);
}

// A file without any write bit is read-only for root too.
TEST_F(RecordFileTest, ReadOnlyFileOpensForReadingAndAWriteEndsTheRun) {
  // The modes cover no write bit for anyone, read for the owner only, and execute bits set, none
  // of which may count as leave to write.
  for (unsigned mode : {0444u, 0400u, 0555u}) {
    SCOPED_TRACE(mode);
    const std::string content = pattern(2 * 82);
    ::unlink("ro.b01");
    write_file("ro.b01", content);
    ASSERT_EQ(chmod("ro.b01", mode), 0);
    ASSERT_TRUE(open_record_file("ro.b01", kPrincipalChannel, 82, Opening::existing));
    int status = 1;
    EXPECT_EQ(read_k(kPrincipalChannel, 2, 82, &status), content.substr(82));
    EXPECT_EQ(status, 0);
    // Opening succeeded, so the refusal comes only with the first write. Ending the run also frees
    // the channel, which is opened again below.
    EXPECT_EQ(exit_status_of([] { write_record(kPrincipalChannel, 1, "changed", 7); }), 255);
    EXPECT_EQ(take_output().rfind("*ERR* IO-", 0), 0u);
    EXPECT_EQ(read_file("ro.b01"), content);

    // Nor may it be deleted or replaced.
    ASSERT_TRUE(open_record_file("ro.b01", kPrincipalChannel, 82, Opening::existing));
    // With give_status a refused removal is returned as a positive status and does not end the
    // run.
    EXPECT_GT(close_record_file(kPrincipalChannel, Disposition::remove, OnFailure::give_status), 0);
    EXPECT_TRUE(file_exists("ro.b01"));
    EXPECT_FALSE(open_record_file("ro.b01", kOutputChannel, 82, Opening::new_file));
    EXPECT_EQ(take_output(), "Cannot delete file ro.b01\r\n");
    EXPECT_EQ(read_file("ro.b01"), content);
  }
}

// A file that is only read is opened for reading only, so that nothing watching it sees a
// write-open; a first write opens it again for writing, where its mode allows, and only
// while its name still leads to the file that was read.
TEST_F(RecordFileTest, ExistingFileIsOpenedForReadingUntilAFirstWrite) {
  // Asks the descriptor itself for its access mode, and looks up the channel anew on each call,
  // since a first write may put another descriptor in its place.
  auto access_mode = [] { return fcntl(channel_file(kPrincipalChannel)->fd, F_GETFL) & O_ACCMODE; };
  const std::string content = pattern(2 * 82);
  write_file("rw.b01", content);
  ASSERT_EQ(chmod("rw.b01", 0644), 0);
  ASSERT_TRUE(open_record_file("rw.b01", kPrincipalChannel, 82, Opening::existing));
  EXPECT_EQ(access_mode(), O_RDONLY);
  int status = 1;
  EXPECT_EQ(read_k(kPrincipalChannel, 2, 82, &status), content.substr(82));
  EXPECT_EQ(access_mode(), O_RDONLY);
  write_record(kPrincipalChannel, 1, "changed", 7);
  EXPECT_EQ(access_mode(), O_RDWR);
  // A read after the switch must still find the new text through the same channel.
  EXPECT_EQ(read_k(kPrincipalChannel, 1, 7, &status), "changed");
  EXPECT_EQ(close_record_file(kPrincipalChannel), 0);
  EXPECT_EQ(read_file("rw.b01"), "changed" + std::string(75, ' ') + content.substr(82));
  EXPECT_EQ(take_output(), "");

  // Another file put at the name meanwhile is not written through it.
  write_file("rw.b01", content);
  write_file("other.b01", pattern(82, 5));
  ASSERT_TRUE(open_record_file("rw.b01", kPrincipalChannel, 82, Opening::existing));
  // The rename puts another file at the name while the channel still has the first one open.
  // Opening by name for the write would now lead to the wrong file.
  ASSERT_EQ(rename("other.b01", "rw.b01"), 0);
  EXPECT_EQ(exit_status_of([] { write_record(kPrincipalChannel, 1, "changed", 7); }), 255);
  EXPECT_EQ(take_output().rfind("*ERR* IO-09", 0), 0u);
  EXPECT_EQ(read_file("rw.b01"), pattern(82, 5));
}

// Another process holding the file open: it may be shared, but not replaced or deleted.
TEST_F(RecordFileTest, FileHeldByAnotherProcessIsSharedButNotReplaced) {
  // Any way of holding the file must block its replacement, even a holder that only reads.
  for (int flags : {O_RDONLY, O_RDWR, O_WRONLY}) {
    SCOPED_TRACE(flags);
    const std::string content = pattern(3 * 82);
    write_file("held.b01", content);
    HeldByChild child("held.b01", flags);
    ASSERT_TRUE(child.holding());

    EXPECT_FALSE(open_record_file("held.b01", kOutputChannel, 82, Opening::new_file));
    EXPECT_EQ(take_output(), "Cannot delete file held.b01\r\n");
    EXPECT_EQ(read_file("held.b01"), content);

    ASSERT_TRUE(open_record_file("held.b01", kPrincipalChannel, 82, Opening::existing));
    int status = 1;
    // Record 3 starts at 2 * 82 = 164; sharing for reading works while the other process holds the
    // file.
    EXPECT_EQ(read_k(kPrincipalChannel, 3, 82, &status), content.substr(164));
    EXPECT_EQ(status, 0);
    EXPECT_GT(close_record_file(kPrincipalChannel, Disposition::remove, OnFailure::give_status), 0);
    EXPECT_EQ(read_file("held.b01"), content);
    EXPECT_EQ(take_output(), "");

    child.stop();
    // The same open that was refused above now succeeds, which shows that the holder was the
    // reason.
    EXPECT_TRUE(open_record_file("held.b01", kOutputChannel, 82, Opening::new_file));
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
    EXPECT_EQ(read_file("held.b01"), "");
  }
}

// Without the power to override permissions (dropped here, as the tests run as root), a
// directory that cannot be written lets no file be made or replaced in it.
TEST_F(RecordFileTest, UnwritableDirectoryRefusesNewAndReplacedFiles) {
  ASSERT_EQ(mkdir("locked", 0755), 0);
  write_file("locked/old.b01", pattern(82));
  ASSERT_EQ(chmod("locked", 0555), 0);
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"locked/new.b01", "Cannot open file locked/new.b01\r\n"},
      {"locked/old.b01", "Cannot delete file locked/old.b01\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    take_output();
    // The callback hands back one yes or no, so its checks are joined. Their order matters: the
    // open must run before its message is taken and the channels are counted.
    EXPECT_TRUE(testing::without_dac_override([&] {
      return !open_record_file(c.name, kOutputChannel, 82, Opening::new_file) &&
             take_output() == c.expected && testing::open_channel_count() == 0;
    }));
  }
  // The child changed nothing.
  EXPECT_FALSE(file_exists("locked/new.b01"));
  EXPECT_EQ(read_file("locked/old.b01"), pattern(82));
  // Makes the directory writable again, so that what it contains can be removed afterwards.
  ASSERT_EQ(chmod("locked", 0755), 0);
}

// A read that ends the run gives its reason on standard error: the file, the record, what
// is wrong; for a record that the header's count promises, the count.
TEST_F(RecordFileTest, UnguardedReadFailuresGiveTheirReason) {
  // Record 1 is whole and record 2 has 10 of its 82 bytes, so record 2 is too short and record 3
  // lies past the end. Only the whole record counts in the messages: "1 record".
  write_file("cut.b01", pattern(82) + pattern(10));
  struct Case {
    int k;
    int claimed;  // the header's count, or -1 for none read
    std::string line;
    std::string reason;
  };
  // The last two cases show the same console line, but with a noted count the reason points to
  // record 1, where the wrong count stands, and not to record 3, which was asked for.
  const Case cases[] = {
      {2, -1, "*ERR* IO-23 record 2 of cut.b01 is too short\r\n",
       "kitprune: cut.b01: record 2: 10 bytes, short of 82\n"},
      {3, -1, "*ERR* IO-09 end of file: record 3 of cut.b01\r\n",
       "kitprune: cut.b01: record 3: the file ends after 1 record\n"},
      {3, 5, "*ERR* IO-09 end of file: record 3 of cut.b01\r\n",
       "kitprune: cut.b01: record 1: count 5 but 1 record\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    fs_.error_output.clear();
    ASSERT_TRUE(open_record_file("cut.b01", kPrincipalChannel, 82, Opening::existing));
    // The count is noted for an open channel, so this has to stand after the open and before the
    // failing read.
    if (c.claimed >= 0) note_claimed_records(kPrincipalChannel, c.claimed);
    char record[82];
    EXPECT_EQ(exit_status_of(
                  [&] { read_record(kPrincipalChannel, c.k, record, 82, OnFailure::error_stop); }),
              255);
    EXPECT_EQ(take_output(), c.line);
    EXPECT_EQ(fs_.error_output, c.reason);
  }
}

TEST_F(RecordFileTest, CloseStatuses) {
  // A channel that is not open: nothing happens.
  EXPECT_EQ(close_record_file(77, Disposition::remove, OnFailure::give_status), 0);
  EXPECT_EQ(close_record_file(77), 0);
  write_file("keep.b06", pattern(16));
  write_file("gone.b06", pattern(16));
  ASSERT_TRUE(open_record_file("keep.b06", 30, 16, Opening::existing));
  ASSERT_TRUE(open_record_file("gone.b06", 31, 16, Opening::existing));
  EXPECT_EQ(close_record_file(30, Disposition::keep, OnFailure::give_status), 0);
  EXPECT_EQ(close_record_file(31, Disposition::remove, OnFailure::give_status), 0);
  // Both closes give 0, so only the directory shows that one file was kept and the other removed.
  EXPECT_EQ(files(), std::vector<std::string>{"keep.b06"});
  EXPECT_EQ(output(), "");
}

// --- lent files ----------------------------------------------------------------------------

// A file its owner lends to a channel goes back to the owner however the channel closes:
// open and holding its records, or removed where the close says so, or (the process ending)
// closed and left where it is. The file it is to become is never touched.
TEST_F(RecordFileTest, LentFileGoesBackToItsOwnerAtEveryClose) {
  struct Case {
    const char* what;
    std::function<void()> close;
    int status;       // of the close (kReturned where the process goes on)
    bool given_back;  // the owner has the descriptor again
    bool file_stays;  // the lent file still stands
  };
  const Case cases[] = {
      {"closed", [] { close_record_file(31); }, testing::kReturned, true, true},
      {"kept", [] { close_record_file(31, Disposition::keep); }, testing::kReturned, true, true},
      {"removed", [] { close_record_file(31, Disposition::remove); }, testing::kReturned, false,
       false},
      // Last: the process stays ended.
      {"the process ends", [] { end_process(0); }, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("out.b06", "old");
    auto lent = std::make_shared<LentFile>();
    lent->name = "out.b06";
    lent->path = ".out.b06.lent";
    int fd = ::open(lent->path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    lent->fd.reset(fd);
    open_lent_file(31, lent, 16);
    EXPECT_FALSE(lent->fd.open());
    std::string name;
    ASSERT_TRUE(file_name_of(31, &name));
    EXPECT_EQ(name, "out.b06");
    write_record(31, 1, pattern(16).data(), 16);
    EXPECT_EQ(exit_status_of(c.close), c.status);
    EXPECT_EQ(channel_file(31), nullptr);
    EXPECT_EQ(lent->fd.open(), c.given_back);
    EXPECT_EQ(lent->removed, !c.file_stays);
    EXPECT_EQ(file_exists(lent->path), c.file_stays);
    if (c.given_back) {
      // Its records are written out by the close.
      char bytes[16] = {};
      EXPECT_EQ(::pread(lent->fd.get(), bytes, 16, 0), 16);
      EXPECT_EQ(std::string(bytes, 16), pattern(16));
    }
    EXPECT_EQ(read_file("out.b06"), "old");
    lent->fd.reset();
    ::unlink(lent->path.c_str());
    take_output();
  }
}

// --- disk full -----------------------------------------------------------------------------

// A write that the file system refuses is the error stop IO-09 with the system's words, at
// whatever point it reaches the disk; nothing reports success.
TEST_F(RecordFileTest, DiskFullEndsTheRunWhereverTheWriteReachesTheDisk) {
  struct Case {
    const char* what;
    const char* operation;
    int records;  // of 100 bytes, written before the close
    bool existing;
  };
  // Three records are 300 bytes and stay in the buffer, so the first write comes at the close. 400
  // records are 40000 bytes, more than two blocks, so a block has to be written while records are
  // still being added.
  const Case cases[] = {
      {"block written out at close, new file", "write_at", 3, false},
      {"block written out at close, existing file", "write_at", 3, true},
      {"block written out when the next one is needed", "write_at", 400, false},
      {"close reports the lost write", "close", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("full.b04");
    if (c.existing) write_file("full.b04", pattern(300));
    ASSERT_TRUE(open_record_file("full.b04", kOutputChannel, 100,
                                 c.existing ? Opening::existing : Opening::new_file));
    // Set only after the open, so that the failure meets the writes or the close and not the
    // opening.
    fs_.fail_operation(c.operation, 1, ENOSPC);
    const int status = exit_status_of([&] {
      for (int k = 1; k <= c.records; ++k) write_record(kOutputChannel, k, "data", 4);
      // The close is inside the guarded call because in three of the four cases the failure
      // appears only there.
      close_record_file(kOutputChannel);
    });
    // Disarmed before anything else touches files, or the failure could reach the checks or the
    // next case.
    fs_.fail_operation("", 0, 0);
    EXPECT_EQ(status, 255);
    const std::string shown = take_output();
    EXPECT_EQ(shown.rfind("*ERR* IO-09 ", 0), 0u) << shown;
    EXPECT_NE(shown.find(error_text(ENOSPC)), std::string::npos) << shown;
    EXPECT_EQ(testing::open_channel_count(), 0);
  }
}

// Records still buffered when the process ends normally must reach the file; if they cannot,
// the end is not a normal one.
TEST_F(RecordFileTest, DiskFullAtTheNormalEndIsNoSuccess) {
  ASSERT_TRUE(open_record_file("late.b04", kOutputChannel, 100, Opening::new_file));
  write_record(kOutputChannel, 1, "buffered", 8);
  fs_.fail_operation("write_at", 1, ENOSPC);
  // The process asks for a normal end with 0, but the buffered record cannot be written, so the
  // status must become 255.
  const int status = exit_status_of([] { end_process(0); });
  fs_.fail_operation("", 0, 0);
  EXPECT_EQ(status, 255);
  EXPECT_NE(take_output().find("*ERR* IO-09 "), std::string::npos);
}

TEST_F(RecordFileTest, BufferedRecordsReachTheFileAtTheNormalEnd) {
  ASSERT_TRUE(open_record_file("late.b04", kOutputChannel, 100, Opening::new_file));
  write_record(kOutputChannel, 1, "buffered", 8);
  // No close is called here: ending the process has to write the buffer and close the channel by
  // itself.
  EXPECT_EQ(exit_status_of([] { end_process(0); }), 0);
  EXPECT_EQ(read_file("late.b04"), testing::record("buffered", 100));
  EXPECT_EQ(testing::open_channel_count(), 0);
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace kitprune
