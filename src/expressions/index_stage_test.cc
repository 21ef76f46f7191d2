/*
 * Builds command and menu files from lists of names, runs the whole index rebuild on them, and
 * checks the returned status, the index bytes and the console output together. This covers the
 * chain of header, appending, sorting and ambiguity check, including the case where a failed sort
 * cuts it short. The large cases sit on both sides of the table limit of 3000 records.
 */
#include "expressions/index_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "expressions/ambiguity.h"
#include "expressions/index_file.h"
#include "records/record_file.h"
#include "support/index_test_records.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::record;

using testing::count_record;
using testing::index_entry;

// The count covers the header as well, so an empty list gives 1, the value at which appending
// leaves the index alone.
std::string source_file(const std::vector<std::string>& names, int length) {
  std::string bytes = count_record(static_cast<int>(names.size()) + 1, length, "not read");
  for (const std::string& name : names) bytes += record(name, length);
  return bytes;
}

// The fixture opens and closes the three channels, because the stage expects them open and leaves
// them so.
class IndexStageTest : public testing::RecordTest {
 protected:
  // Runs the stage on out.b02 and out.b03 built from the names, into a new out.b05.
  int rebuild(const std::vector<std::string>& commands, const std::vector<std::string>& menus) {
    write_file("out.b02", source_file(commands, kB02Length));
    write_file("out.b03", source_file(menus, kB03Length));
    // Gives the new_file opening something to discard; any of it left over would show up in the
    // byte comparison.
    write_file("out.b05", "old index contents are never read");
    EXPECT_TRUE(open_record_file("out.b05", kIndexChannel, kB05Length, Opening::new_file));
    EXPECT_TRUE(open_record_file("out.b02", kOutputChannel, kB02Length, Opening::existing));
    EXPECT_TRUE(open_record_file("out.b03", kPrincipalChannel, kB03Length, Opening::existing));
    const int status = rebuild_expression_index(kIndexChannel, kOutputChannel, kPrincipalChannel);
    close_record_file(kIndexChannel);
    close_record_file(kOutputChannel);
    close_record_file(kPrincipalChannel);
    return status;
  }
};

// Both appends and the sort return early here. The sort leaves status at the 0 the stage gave it,
// so the ambiguity check still runs and finds nothing to report.
TEST_F(IndexStageTest, HeaderOnlySourcesGiveHeaderOnlyIndex) {
  EXPECT_EQ(rebuild({}, {}), 0);
  EXPECT_EQ(read_file("out.b05"), count_record(1, kB05Length));
  EXPECT_EQ(output(), "");
}

TEST_F(IndexStageTest, CommandsAndMenusEndInNameOrderAndAreChecked) {
  // Appending gives SAVE, OPEN, EDIT, FILE, EDITOR. Sorting brings EDIT next to EDITOR, which
  // begins with it, and this pair is what the expected report lists.
  EXPECT_EQ(rebuild({"SAVE", "OPEN", "EDIT"}, {"FILE", "EDITOR"}), 0);
  EXPECT_EQ(read_file("out.b05"), count_record(6, kB05Length) + index_entry("EDIT", 1, 4) +
                                      index_entry("EDITOR", 8, 3) + index_entry("FILE", 8, 2) +
                                      index_entry("OPEN", 1, 3) + index_entry("SAVE", 1, 2));
  EXPECT_EQ(output(), "Ambiguous expressions:\r\n" + record("EDIT", 16) + "(comando)\r\n" +
                          record("EDITOR", 16) + "(menu)\r\n");
  // The sources are only read.
  EXPECT_EQ(read_file("out.b02"), source_file({"SAVE", "OPEN", "EDIT"}, kB02Length));
  EXPECT_EQ(read_file("out.b03"), source_file({"FILE", "EDITOR"}, kB03Length));
}

// 2000 commands in scrambled order and `menus` menus, the last two of which are ambiguous.
struct LargeIndex {
  std::vector<std::string> commands;
  std::vector<std::string> menus;
};

// `menus` must be at least 2, because the last two names are always added.
LargeIndex large_index(int menus) {
  LargeIndex large;
  char name[16];
  for (int k = 0; k < 2000; ++k) {
    // 7919 and 2000 have no common factor, so each number below 2000 occurs once: C0000, C1919,
    // C1838 and so on.
    std::snprintf(name, sizeof name, "C%04d", (k * 7919) % 2000);
    large.commands.push_back(name);
  }
  for (int k = 0; k < menus - 2; ++k) {
    std::snprintf(name, sizeof name, "M%04d", k);
    large.menus.push_back(name);
  }
  // Added longer name first, so the sort has to exchange the two before they stand in name order.
  large.menus.push_back("ZZZZ");
  large.menus.push_back("ZZZ");
  return large;
}

TEST_F(IndexStageTest, FullIndexIsSortedAndChecked) {
  // 2000 commands, 999 menus and the header make 3000 records, the most the sort accepts.
  const LargeIndex large = large_index(999);
  EXPECT_EQ(rebuild(large.commands, large.menus), 0);

  std::vector<std::string> expected;
  for (std::size_t k = 0; k < large.commands.size(); ++k) {
    expected.push_back(index_entry(large.commands[k], 1, static_cast<int>(k) + 2));
  }
  for (std::size_t k = 0; k < large.menus.size(); ++k) {
    // Menu sources count from 2 again, since they are record numbers in the menu file; the kind
    // tells the two files apart.
    expected.push_back(index_entry(large.menus[k], 8, static_cast<int>(k) + 2));
  }
  std::sort(expected.begin(), expected.end());  // the names are unique
  std::string bytes = count_record(3000, kB05Length);
  for (const std::string& entry : expected) bytes += entry;
  EXPECT_EQ(read_file("out.b05"), bytes);
  EXPECT_EQ(output(), "Ambiguous expressions:\r\n" + record("ZZZ", 16) + "(menu)\r\n" +
                          record("ZZZZ", 16) + "(menu)\r\n");
}

TEST_F(IndexStageTest, OneEntryTooManyKeepsAppendOrderAndSkipsCheck) {
  // One more command makes 3001 records. It is appended to the commands, so it takes record 2002,
  // ahead of the menus.
  LargeIndex large = large_index(999);
  large.commands.push_back("EXTRA");
  EXPECT_EQ(rebuild(large.commands, large.menus), 1);

  std::string bytes = count_record(3001, kB05Length);
  for (std::size_t k = 0; k < large.commands.size(); ++k) {
    bytes += index_entry(large.commands[k], 1, static_cast<int>(k) + 2);
  }
  for (std::size_t k = 0; k < large.menus.size(); ++k) {
    bytes += index_entry(large.menus[k], 8, static_cast<int>(k) + 2);
  }
  EXPECT_EQ(read_file("out.b05"), bytes);
  // ZZZ and ZZZZ are in this index too, so the missing ambiguity report shows that the check was
  // skipped.
  EXPECT_EQ(output(), "Too many elements for dimensions of vectors\r\n");
}

}  // namespace
}  // namespace kitprune
