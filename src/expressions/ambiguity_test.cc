#include "expressions/ambiguity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "expressions/index_file.h"
#include "records/record_file.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::exit_status_of;
using testing::record;

constexpr const char* kHeading = "Ambiguous expressions:\r\n";

std::string count_record(int count, std::size_t length) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%4d", count);
  return record(digits, length);
}

struct Entry {
  std::string name;  // the name field, blank-padded to 16
  // 1 is labelled as a command and 8 as a menu; other nonzero kinds are printed as a number.
  int kind;
  // Record number in the ".b02" file, where the first command is record 2.
  int source;
};

std::string index_file(const std::vector<Entry>& entries) {
  // The count includes the count record itself: two entries give 3. A single entry gives 2, at
  // which the check returns without comparing anything.
  std::string bytes = count_record(static_cast<int>(entries.size()) + 1, kB05Length);
  for (const Entry& e : entries) {
    char numbers[16];
    // Name, kind and source take 16 + 4 + 4 = 24 bytes and are appended without padding, so
    // together they have to make up one whole index record.
    std::snprintf(numbers, sizeof numbers, "%4d%4d", e.kind, e.source);
    bytes += record(e.name, kNameFieldLength) + numbers;
  }
  return bytes;
}

// A command record whose columns 97-112 hold the binding group.
std::string command(const std::string& name, const std::string& binding_group) {
  // Padding the name to 96 puts the first byte of the group in column 97; a full group has 16
  // bytes and ends in column 112.
  return record(record(name, 96) + binding_group, kB02Length);
}

// One report line: the name field, then the label.
std::string line(const std::string& name, const std::string& label) {
  return record(name, kNameFieldLength) + label + "\r\n";
}
std::string command_line(const std::string& name) { return line(name, "(comando)"); }
std::string menu_line(const std::string& name) { return line(name, "(menu)"); }

class AmbiguityTest : public testing::RecordTest {
 protected:
  // Writes the index and the ".b02" file (its header, then `commands` as records 2, ...),
  // opens them and runs the check.
  void check(const std::vector<Entry>& entries, const std::vector<std::string>& commands = {}) {
    write_file("out.b05", index_file(entries));
    std::string b02 = count_record(static_cast<int>(commands.size()) + 1, kB02Length);
    for (const std::string& c : commands) b02 += c;
    write_file("out.b02", b02);
    // A failed assertion leaves only this helper, so the caller still goes on to compare the
    // output.
    ASSERT_TRUE(open_record_file("out.b05", kIndexChannel, kB05Length, Opening::existing));
    ASSERT_TRUE(open_record_file("out.b02", kOutputChannel, kB02Length, Opening::existing));
    check_ambiguous_expressions(kIndexChannel, kOutputChannel);
    // Both channels are released so that one test can call this helper again with the same files.
    close_record_file(kIndexChannel);
    close_record_file(kOutputChannel);
  }
};

struct CheckCase {
  const char* label;
  std::vector<Entry> entries;
  std::string expected;  // the console output
};

class AmbiguityCheckTest : public AmbiguityTest, public ::testing::WithParamInterface<CheckCase> {};

// Source record numbers here name no record of the (header-only) ".b02" file: a case in
// which the check read it would end in the error stop.
TEST_P(AmbiguityCheckTest, ReportsTheExpectedPairs) {
  check(GetParam().entries);
  EXPECT_EQ(output(), GetParam().expected);
}

// A pair matches when the names agree over the shorter length: "ABC" and "ABCD" over 3, while
// "ABCD" and "ABCE" differ in the fourth. A blank first entry has length 0 and so matches whatever
// long name follows. Later names under 3 are skipped and do not become the previous entry, so
// "ABC", "AB", "ABCD" pairs the first with the third. "AB\xC8" has length 2, but a Z behind it
// makes 4. Sources 50 and 60 are never read, because equal variants or a menu in the pair make the
// binding groups irrelevant.
INSTANTIATE_TEST_SUITE_P(
    Cases, AmbiguityCheckTest,
    ::testing::Values(
        CheckCase{"SingleEntryShowsNothing", {{"ABC", 1, 7}}, ""},
        CheckCase{"EmptyIndexShowsNothing", {}, ""},
        CheckCase{"PrefixPair",
                  {{"ABC", 1, 2}, {"ABCD", 1, 3}},
                  kHeading + command_line("ABC") + command_line("ABCD")},
        CheckCase{"OnlyNeighboursAreCompared",
                  {{"ABC", 1, 2}, {"ABCD", 1, 3}, {"ABCE", 1, 4}},
                  kHeading + command_line("ABC") + command_line("ABCD")},
        CheckCase{"DifferentNamesShowNothing", {{"ABC", 1, 2}, {"ABD", 8, 3}, {"XYZ", 1, 4}}, ""},
        CheckCase{"MenuThenCommandOfEqualNames",
                  {{"ABC", 8, 3}, {"ABC", 1, 2}},
                  kHeading + menu_line("ABC") + command_line("ABC")},
        CheckCase{"ThreeEqualNamesGiveTwoPairs",
                  {{"ABC", 8, 3}, {"ABC", 1, 2}, {"ABC", 8, 4}},
                  kHeading + menu_line("ABC") + command_line("ABC") + command_line("ABC") +
                      menu_line("ABC")},
        CheckCase{"CommandsWithEqualVariantsNeedNoBindingGroup",
                  {{"ABC            a", 1, 50}, {"ABC            a", 1, 60}},
                  kHeading + command_line("ABC            a") + command_line("ABC            a")},
        CheckCase{"MenuAndCommandWithDifferentVariants",
                  {{"ABC            a", 8, 2}, {"ABCD           b", 1, 60}},
                  kHeading + menu_line("ABC            a") + command_line("ABCD           b")},
        CheckCase{"ShortFirstEntryIsCompared",
                  {{"AB", 1, 2}, {"ABX", 1, 3}},
                  kHeading + command_line("AB") + command_line("ABX")},
        CheckCase{"BlankFirstEntryMatchesNextLongName",
                  {{"", 1, 2}, {"X", 8, 3}, {"XYZ", 8, 4}},
                  kHeading + command_line("") + menu_line("XYZ")},
        CheckCase{
            "ShortNameInTheMiddleIsSkipped", {{"AAA", 1, 2}, {"AB", 1, 3}, {"ABC", 1, 4}}, ""},
        CheckCase{"EntryAfterSkippedNameMeetsTheOneBefore",
                  {{"ABC", 1, 2}, {"AB", 8, 3}, {"ABCD", 8, 4}},
                  kHeading + command_line("ABC") + menu_line("ABCD")},
        CheckCase{"CodeAbove126MakesANameShort",
                  {{"AAA", 1, 2}, {"AB\xC8", 1, 3}, {"AB\xC8Z", 1, 4}},
                  ""},
        CheckCase{"VariantCharacterIsNotPartOfTheLength",
                  {{"ABC            X", 8, 2}, {"ABCD", 8, 3}},
                  kHeading + menu_line("ABC            X") + menu_line("ABCD")},
        CheckCase{"HeadingOnceForTwoPairs",
                  {{"ABC", 1, 2}, {"ABCD", 1, 3}, {"XYZ", 8, 2}, {"XYZW", 1, 4}},
                  kHeading + command_line("ABC") + command_line("ABCD") + menu_line("XYZ") +
                      command_line("XYZW")},
        CheckCase{"OtherKindsGetTheirNumber",
                  {{"ABC", 3, 2}, {"ABCDEF", 12, 3}},
                  kHeading + line("ABC", "( outdat =  3 )") + line("ABCDEF", "( outdat = 12 )")}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.label; });

TEST_F(AmbiguityTest, CommandVariantsWithEqualBindingGroupsAreNotReported) {
  // The commands are stored in the opposite order to the index, so the groups are found only by
  // following the source numbers: variant a is record 3, variant b record 2. Equal groups suppress
  // the pair, and with it the heading.
  check({{"ABC            a", 1, 3}, {"ABC            b", 1, 2}},
        {command("ABC            b", "  10   0   3   4"),
         command("ABC            a", "  10   0   3   4")});
  EXPECT_EQ(output(), "");
}

TEST_F(AmbiguityTest, CommandVariantsWithDifferentBindingGroupsAreReported) {
  // The groups differ only in their last column.
  check({{"ABC            a", 1, 3}, {"ABCD           b", 1, 2}},
        {command("ABCD           b", "  10   0   3   5"),
         command("ABC            a", "  10   0   3   4")});
  // The names agree over 3 characters and the variants differ, so the groups decide: 4 against 5
  // in column 112 is enough for a report.
  EXPECT_EQ(output(),
            kHeading + command_line("ABC            a") + command_line("ABCD           b"));
}

TEST_F(AmbiguityTest, SourceNamingNoCommandRecordIsAnErrorStop) {
  // The differing variants force both groups to be read. Record 2 exists, but the file ends there,
  // so the read of record 9 stops the run.
  EXPECT_EQ(exit_status_of([&] {
              check({{"ABC            a", 1, 2}, {"ABC            b", 1, 9}},
                    {command("ABC            a", "1")});
            }),
            255);
  // Only the start is compared, which leaves the error number and description open.
  EXPECT_EQ(output().rfind("*ERR* IO-", 0), 0u) << output();
}

// One heading for the check, before its first pair; a run makes one check.
TEST_F(AmbiguityTest, HeadingIsShownOnceInACheck) {
  check({{"ABC", 1, 2}, {"ABCD", 1, 3}, {"XYZ", 8, 4}, {"XYZ", 8, 5}});
  EXPECT_EQ(output(), kHeading + command_line("ABC") + command_line("ABCD") + menu_line("XYZ") +
                          menu_line("XYZ"));
}

TEST_F(AmbiguityTest, ReportShowsNameFieldsWholeWithTheirLabels) {
  AmbiguityReport report;
  report.pair(
      "AB\x01"
      "CD          v",
      8, "ABCD            ", -5);
  EXPECT_EQ(output(), kHeading +
                          menu_line("AB\x01"
                                    "CD          v") +
                          line("ABCD", "( outdat = -5 )"));
}

TEST_F(AmbiguityTest, ShortNameReportShowsNothing) {
  AmbiguityReport report;
  report.pair("AB              ", 0, "AB              ", 1);
  EXPECT_EQ(output(), "");
  EXPECT_FALSE(report.heading_shown());
}

}  // namespace
}  // namespace kitprune
