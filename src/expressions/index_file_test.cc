/*
 * Writes small command, menu and index files byte by byte, runs the index functions on them
 * through open channels, and compares the resulting index with the expected bytes. The count in
 * each header is chosen apart from the records behind it, so the tests reach the early return at
 * 1, the empty loop below 1 and the read past the end. Files are written before they are opened,
 * and closed before they are read back.
 */
#include "expressions/index_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "records/record_file.h"
#include "support/index_test_records.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::exit_status_of;
using testing::record;

using testing::count_record;
using testing::index_entry;

// A source file: its header with the given count, then one record per name field.
std::string source_file(int count, const std::vector<std::string>& names, int length) {
  // The count need not match the number of names; several tests rely on the two disagreeing.
  std::string bytes = count_record(count, length, "header rest");
  for (const std::string& name : names) bytes += record(name, length);
  return bytes;
}

class IndexFileTest : public testing::RecordTest {
 protected:
  // Opens out.b02 and out.b05, and out.b03 when the test wrote one.
  void open_files() {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(open_record_file("out.b02", kOutputChannel, kB02Length, Opening::existing));
    ASSERT_TRUE(open_record_file("out.b05", kIndexChannel, kB05Length, Opening::existing));
    if (file_exists("out.b03")) {
      ASSERT_TRUE(open_record_file("out.b03", kPrincipalChannel, kB03Length, Opening::existing));
    }
  }
  void close_files() {
    close_record_file(kOutputChannel);
    // Closed even when open_files found no out.b03 and left this channel unopened.
    close_record_file(kPrincipalChannel);
    close_record_file(kIndexChannel);
  }
};

TEST_F(IndexFileTest, CommandsThenMenusFollowEachOtherWithTheirSourceRecords) {
  // Whole name fields are copied, variant character and trailing blanks included; a blank
  // name field is indexed like any other.
  std::string commands = source_file(4, {"SAVE", "", "OPEN           x"}, kB02Length);
  // Offset 20 in the second record is column 21 of the SAVE record.
  commands[kB02Length * 1 + 20] = '9';  // columns beyond 16 are not copied
  write_file("out.b02", commands);
  write_file("out.b03", source_file(3, {"FILE", "EDIT MENU      2"}, kB03Length));
  write_file("out.b05", count_record(1, kB05Length));
  open_files();

  append_index_entries(kOutputChannel, kIndexChannel, kCommandEntry);
  // The first call fills records 2 to 4 and leaves the count at 4, so the menus go to records 5
  // and 6. Their source numbers start again at 2.
  append_index_entries(kPrincipalChannel, kIndexChannel, kMenuEntry);
  close_files();

  EXPECT_EQ(read_file("out.b05"),
            count_record(6, kB05Length) + index_entry("SAVE", 1, 2) + index_entry("", 1, 3) +
                index_entry("OPEN           x", 1, 4) + index_entry("FILE", 8, 2) +
                index_entry("EDIT MENU      2", 8, 3));
  EXPECT_EQ(output(), "");
}

TEST_F(IndexFileTest, HeaderOnlySourceLeavesIndexUntouched) {
  write_file("out.b02", source_file(1, {"NOT INDEXED"}, kB02Length));
  // The text behind the count would turn to blanks if the header were rewritten, so comparing the
  // whole file shows that no write happened.
  const std::string index = count_record(2, kB05Length, "kept") + index_entry("ABC", 8, 5);
  write_file("out.b05", index);
  open_files();

  append_index_entries(kOutputChannel, kIndexChannel, kCommandEntry);
  close_files();

  EXPECT_EQ(read_file("out.b05"), index);
}

TEST_F(IndexFileTest, CountBelowOneAppendsNothingButRewritesHeader) {
  for (int count : {0, -3}) {
    SCOPED_TRACE(count);
    write_file("out.b02", source_file(count, {"NOT INDEXED"}, kB02Length));
    // Written anew for each count, so that the second pass also starts with text that the rewrite
    // must blank.
    write_file("out.b05", count_record(2, kB05Length, "junk") + index_entry("ABC", 8, 5));
    open_files();

    append_index_entries(kOutputChannel, kIndexChannel, kCommandEntry);
    close_files();

    EXPECT_EQ(read_file("out.b05"), count_record(2, kB05Length) + index_entry("ABC", 8, 5));
  }
}

TEST_F(IndexFileTest, CountBeyondTheRecordsIsAnErrorStop) {
  // The header promises records up to 4, but the file ends at record 3, so the third read of the
  // loop fails.
  write_file("out.b02", source_file(4, {"ONE", "TWO"}, kB02Length));
  write_file("out.b05", count_record(1, kB05Length));
  open_files();

  EXPECT_EQ(exit_status_of([] { append_index_entries(kOutputChannel, kIndexChannel, 1); }), 255);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(output().rfind("*ERR* IO-", 0), 0u) << output();
}

TEST_F(IndexFileTest, ReadIndexEntryDecodesTheThreeFields) {
  // Name 16, kind 4 and source 4 columns fill the record of 24.
  write_file("out.b05", count_record(2, kB05Length) + index_entry("NAME           v", 8, 123));
  ASSERT_TRUE(open_record_file("out.b05", kIndexChannel, kB05Length, Opening::existing));

  EXPECT_EQ(read_record_count(kIndexChannel), 2);
  const IndexEntry entry = read_index_entry(kIndexChannel, 2);
  EXPECT_EQ(entry.name.view(), "NAME           v");
  EXPECT_EQ(entry.kind, 8);
  EXPECT_EQ(entry.source, 123);
  close_record_file(kIndexChannel);
}

}  // namespace
}  // namespace kitprune
