/*
 * Runs the index sort on a real out.b05 file and compares the whole file afterwards, header
 * included. Each entry carries its original record number outside the sort key, which makes the
 * order of equal names visible. The single tests cover the limits on the record count, and the
 * parameterized one pins the exact permutation for small inputs. Status starts at a value other
 * than the expected result wherever a change has to be noticed.
 */
#include "expressions/index_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "expressions/index_file.h"
#include "records/record_file.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::record;

// The count is right-aligned in four columns, as the I4 layout reads it; `rest` starts in column
// 5.
std::string count_record(int count, const std::string& rest = "") {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%4d", count);
  return record(digits + rest, kB05Length);
}

// Entries are told apart by their source record numbers, which the key never covers.
std::string index_entry(const std::string& name, int source, int kind = 1) {
  char numbers[16];
  std::snprintf(numbers, sizeof numbers, "%4d%4d", kind, source);
  return record(name, kNameFieldLength) + numbers;
}

// The count is one more than the number of entries, because the header is record 1.
std::string index_file(const std::vector<std::string>& entries, const std::string& rest = "") {
  std::string bytes = count_record(static_cast<int>(entries.size()) + 1, rest);
  for (const std::string& entry : entries) bytes += entry;
  return bytes;
}

class IndexSortTest : public testing::RecordTest {
 protected:
  // Sorts out.b05 holding `bytes`; gives the file afterwards.
  std::string sort_file(const std::string& bytes, int& status) {
    write_file("out.b05", bytes);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(open_record_file("out.b05", kIndexChannel, kB05Length, Opening::existing));
    sort_expression_index(kIndexChannel, kNameFieldLength, status);
    close_record_file(kIndexChannel);
    return read_file("out.b05");
  }
};

// With fewer than two entries the sort returns before it touches status, so the 7 must survive. In
// the second file, taking in AAA would move it ahead of ZZZ.
TEST_F(IndexSortTest, NothingToSortLeavesFileAndStatus) {
  // Count 2 with a second record behind it that the sort must not take in.
  for (const std::string& bytes :
       {count_record(1, "rest"),
        count_record(2, "rest") + index_entry("ZZZ", 2) + index_entry("AAA", 3)}) {
    int status = 7;
    EXPECT_EQ(sort_file(bytes, status), bytes);
    EXPECT_EQ(status, 7);
  }
  EXPECT_EQ(output(), "");
}

TEST_F(IndexSortTest, MoreThan3000RecordsIsRefusedWithoutReadingEntries) {
  // Only two entries stand behind a header that claims 3001: reading them all would fail.
  const std::string bytes = count_record(3001) + index_entry("B", 2) + index_entry("A", 3);
  // Starts at 0, the value for success, so that the 1 can only come from the refusal.
  int status = 0;
  EXPECT_EQ(sort_file(bytes, status), bytes);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output(), "Too many elements for dimensions of vectors\r\n");
}

// 2999 entries and the header make 3000 records, exactly the size of the table.
TEST_F(IndexSortTest, FullTableIsSortedAndHeaderKept) {
  std::vector<std::string> entries;
  for (int k = 0; k < 2999; ++k) {
    char name[16];
    // 7919 and 2999 have no common factor, so each number below 2999 appears once, in scattered
    // order: N00000, N01921, N00843 and so on.
    std::snprintf(name, sizeof name, "N%05d", (k * 7919) % 2999);
    entries.push_back(index_entry(name, k + 2));
  }
  int status = 5;
  const std::string sorted = sort_file(index_file(entries, "header rest"), status);

  std::sort(entries.begin(), entries.end());  // names are unique, so the order is fixed
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sorted, index_file(entries, "header rest"));
  EXPECT_EQ(output(), "");
}

// An order of {3, 2} means that the entry from record 3 comes first and the one from record 2
// second.
struct OrderCase {
  const char* label;
  std::vector<std::string> names;  // the entries, in records 2, 3, ...
  std::vector<int> order;          // records the sorted entries came from
};

class IndexSortOrderTest : public IndexSortTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(IndexSortOrderTest, EntriesComeOutInTheExpectedOrder) {
  const OrderCase& c = GetParam();
  std::vector<std::string> entries;
  for (std::size_t k = 0; k < c.names.size(); ++k) {
    entries.push_back(index_entry(c.names[k], static_cast<int>(k) + 2));
  }
  std::vector<std::string> expected;
  // Record 2 is element 0 of the vector, hence the 2 taken off.
  for (int source : c.order) expected.push_back(entries[static_cast<std::size_t>(source - 2)]);

  int status = 3;
  EXPECT_EQ(sort_file(index_file(entries), status), index_file(expected));
  EXPECT_EQ(status, 0);
}

// With four equal keys, the first pass swaps slots 2 and 5, then 3 and 4, giving 5, 4, 3, 2. Each
// half is then swapped once more, giving 4, 5, 2, 3. A stable sort, or another choice of pivot,
// could order the entries correctly by name and still fail here. The byte 0xC8 comes last only
// when bytes are compared as unsigned; as a signed char it would be negative and come first.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexSortOrderTest,
    ::testing::Values(
        // Equal keys: the order the quicksort gives them is part of the result.
        OrderCase{"TwoEqualAreSwapped", {"SAME", "SAME"}, {3, 2}},
        OrderCase{"ThreeEqualAreReversed", {"SAME", "SAME", "SAME"}, {4, 3, 2}},
        OrderCase{"FourEqual", {"SAME", "SAME", "SAME", "SAME"}, {4, 5, 2, 3}},
        OrderCase{"EqualPairAroundSmallerPivot", {"B", "A", "B"}, {3, 4, 2}},
        OrderCase{"LowerCaseAfterUpperCase", {"abc", "ZZZ", "Abc", "aBC"}, {4, 3, 5, 2}},
        OrderCase{"ShorterNameFirst", {"ABCD", "ABC", "AB"}, {4, 3, 2}},
        OrderCase{
            "VariantCharacterDecides", {"ABC            z", "ABC            a", "ABC"}, {4, 3, 2}},
        OrderCase{"BytesAbove127AfterLetters", {"AB\xC8", "ABz", "AB\x7F"}, {3, 4, 2}},
        OrderCase{"AlreadyInOrder", {"A", "B", "C", "D", "E"}, {2, 3, 4, 5, 6}},
        OrderCase{"Descending", {"E", "D", "C", "B", "A"}, {6, 5, 4, 3, 2}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.label; });

}  // namespace
}  // namespace kitprune
