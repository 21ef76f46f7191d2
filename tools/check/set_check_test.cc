// check_set called in-process, as a fuzz target or another tool calls it: it must come
// back on any set, whatever kitprune would stop on, and leave no trace behind it.
#include "check/set_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "reading/set_description.h"
#include "reading/set_dump.h"
#include "records/record_file.h"
#include "support/case_names.h"
#include "support/test_env.h"

namespace kitprune::kitset {
namespace {

using ::kitprune::testing::exit_status_of;
using ::kitprune::testing::kReturned;

class SetCheckTest : public ::kitprune::testing::RecordTest {
 protected:
  void place(const std::string& base, const std::string& description) {
    SetFiles files;
    std::string error;
    ASSERT_TRUE(build_set_files(description, &files, &error)) << error;
    for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
      if (files.files[i].written) {
        write_file(base + "." + std::string(kSetExtensions[i]), files.files[i].bytes);
      }
    }
  }

  // Runs check_set, which must return, show nothing, close what it opened and leave the
  // directory as it was.
  CheckResult checked(const std::string& base) {
    const std::vector<std::string> before = files();
    CheckResult result;
    EXPECT_EQ(exit_status_of([&] { result = check_set(base); }), kReturned);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(testing::open_channel_count(), 0);
    EXPECT_EQ(files(), before);
    return result;
  }
};

struct HostileCase {
  const char* title;
  std::string description;
  std::string finding;  // one of the findings
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.title; }

class HostileSetTest : public SetCheckTest, public ::testing::WithParamInterface<HostileCase> {};

// Each of these sets would end kitprune with an error stop; the check reports instead.
TEST_P(HostileSetTest, ComesBackWithAFinding) {
  place("s", GetParam().description);
  const CheckResult result = checked("s");
  EXPECT_FALSE(result.clean());
  EXPECT_NE(std::find(result.findings.begin(), result.findings.end(), GetParam().finding),
            result.findings.end())
      << ::testing::PrintToString(result.findings);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, HostileSetTest,
    ::testing::Values(
        HostileCase{"count beyond the commands", "cmd A 1\ncount b02 9\n",
                    "s.b02: record 1: record count 9 but the file holds 2 whole records"},
        HostileCase{"count of asterisks", "menu M\nheader b03 \"****\"\n",
                    "s.b03: record 1: record count \"****\" does not decode"},
        HostileCase{"command kind with letters", "cmd A \"ab  \"\n",
                    "s.b02: record 2: command \"A\": kind \"ab\" does not decode"},
        HostileCase{"commands cut inside the binding group", "cmd A/X 1\ncmd A/Y 1\ncut b02 200\n",
                    "s.b02: 547 bytes is no whole number of 249-byte records: the last record "
                    "has 49 bytes"},
        HostileCase{"empty command file", "cut b02 249\n", "s.b02: no header record"},
        HostileCase{"entry beyond the menus", "menu M\nentry M 8 7\n",
                    "s.b05: record 2: entry \"M\" points at s.b03 record 7, which holds no menu"},
        HostileCase{"negative record count", "count b05 -5\n",
                    "s.b05: record 1: record count -5 is below 1"}),
    kitprune::testing::NameByTitle());

TEST_F(SetCheckTest, MemberThatCannotBeOpenedIsAFinding) {
  place("s", "app 1 A\nmissing b03\n");
  ASSERT_EQ(mkdir("s.b03", 0755), 0);
  const CheckResult result = checked("s");
  ASSERT_FALSE(result.findings.empty());
  EXPECT_EQ(result.findings[0].rfind("s.b03: cannot be read: ", 0), 0u) << result.findings[0];
}

// The rebuild's scratch file lives in memory: a check where no file can be made (a current
// directory that cannot be written) still reports the pairs, and makes no file at all.
TEST_F(SetCheckTest, MakesNoScratchFileForTheAmbiguityCheck) {
  place("s", "app 1 A\ncmd ABC 25 1\ncmd ABCD 1\n");
  fs_.fail_operation("create_new", 1, EACCES);
  fs_.clear_log();
  const CheckResult result = checked("s");
  EXPECT_TRUE(result.clean());
  EXPECT_EQ(result.notes,
            std::vector<std::string>{"note: ambiguous: \"ABC\" (comando) and \"ABCD\" (comando)"});
  for (const std::string& call : fs_.log()) {
    EXPECT_FALSE(call.starts_with("create_new") || call.starts_with("remove") ||
                 call.starts_with("rename"))
        << call;
  }
}

// The report is kitprune's own, so a check made twice in one process (the heading shown
// once per run) reports the same pairs both times.
TEST_F(SetCheckTest, ReportsTheSamePairsEachTime) {
  place("s", "cmd ABC 1\ncmd ABCD 1\n");
  const std::vector<std::string> pairs = {
      "note: s.b01: no application record",
      "note: ambiguous: \"ABC\" (comando) and \"ABCD\" (comando)"};
  EXPECT_EQ(checked("s").notes, pairs);
  EXPECT_EQ(checked("s").notes, pairs);
}

// Console output shown before the check stays where it was; the check's own is caught.
TEST_F(SetCheckTest, KeepsEarlierConsoleOutput) {
  place("s", "cmd ABC 1\ncmd ABCD 1\ncount b02 4\n");
  write_line("before");
  CheckResult result;
  EXPECT_EQ(exit_status_of([&] { result = check_set("s"); }), kReturned);
  EXPECT_EQ(output(), "before\r\n");
}

}  // namespace
}  // namespace kitprune::kitset
