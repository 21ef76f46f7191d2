// kitset check on sets whose ".b02" or ".b03" file ends in a record cut short: it checks
// the ambiguous expressions wherever kitprune can read what it reads (the first 16 columns
// of each counted menu record), and says that it did not where kitprune would stop. Each
// case is held against a real kitprune run on the same set.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"

namespace kitprune::testing {
namespace {

constexpr const char* kCommands = "app 1 A\ncmd X 25 1\ncmd ABC 3\ncmd ABCD 3\n";

struct CutCase {
  const char* title;
  std::string set;                 // a description
  std::vector<std::string> notes;  // the notes of check about ambiguity
  // kitprune's report after "kitprune s s A": the lines after its heading; a run that
  // stops instead has none and `stops`.
  std::vector<std::string> report;
  bool stops = false;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.title; }

class CheckReadsAsKitpruneTest : public ::testing::TestWithParam<CutCase> {};

std::vector<std::string> split(const std::string& text, const std::string& end) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t next = text.find(end, at);
    if (next == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, next - at));
    at = next + end.size();
  }
  return out;
}

TEST_P(CheckReadsAsKitpruneTest, ChecksWhatKitpruneReads) {
  const CutCase& c = GetParam();
  Invocation check;
  check.program = KITSET_BINARY;
  check.words = {"check", "s"};
  check.sets = {{"s", c.set}};
  const Outcome checked = run_in_fresh_directory(check);
  ASSERT_EQ(checked.failure, "");
  std::vector<std::string> notes;
  for (const std::string& line : split(checked.output, "\n")) {
    if (line.starts_with("note: ambiguous")) notes.push_back(line);
  }
  EXPECT_EQ(notes, c.notes);

  Invocation run;
  run.words = {"s", "s", "A"};
  run.sets = {{"s", c.set}};
  const Outcome ran = run_in_fresh_directory(run);
  ASSERT_EQ(ran.failure, "");
  EXPECT_EQ(ran.status, c.stops ? 255 : 0) << ran.output;
  std::vector<std::string> report;
  const std::size_t heading = ran.output.find("Ambiguous expressions:\r\n");
  if (heading != std::string::npos) {
    report = split(ran.output.substr(heading + 24), "\r\n");
  }
  EXPECT_EQ(report, c.report);
}

const std::string kAbc = "note: ambiguous: \"ABC\" (comando) and \"ABCD\" (comando)";
const std::vector<std::string> kAbcReport = {"ABC             (comando)",
                                             "ABCD            (comando)"};
const std::string kUnread =
    "note: ambiguous expressions not checked: kitprune cannot read the commands and menus as "
    "they stand";

const std::string kCopyStops =
    "note: ambiguous expressions not checked: every kitprune run on the set stops when it "
    "copies s.b02, whose last record is cut short";

INSTANTIATE_TEST_SUITE_P(
    CutRecords, CheckReadsAsKitpruneTest,
    ::testing::Values(
        // The header of a ".b03" without menus, 56 bytes long, cut to 18, 16 and 15.
        CutCase{"a menu header cut to 18 bytes",
                std::string(kCommands) + "cut b03 38\n",
                {kAbc},
                kAbcReport},
        CutCase{"a menu header cut to 16 bytes",
                std::string(kCommands) + "cut b03 40\n",
                {kAbc},
                kAbcReport},
        CutCase{"a menu header cut to 15 bytes",
                std::string(kCommands) + "cut b03 41\n",
                {kUnread},
                {},
                true},
        // A menu record inside the count, cut to 23 and to 15 bytes.
        CutCase{"a counted menu cut to 23 bytes",
                std::string(kCommands) + "menu MAILX\nmenu MAIL\ncut b03 33\n",
                {kAbc, "note: ambiguous: \"MAIL\" (menu) and \"MAILX\" (menu)"},
                {"ABC             (comando)", "ABCD            (comando)", "MAIL            (menu)",
                 "MAILX           (menu)"}},
        CutCase{"a counted menu cut to 15 bytes",
                std::string(kCommands) + "menu MAILX\nmenu MAIL\ncut b03 41\n",
                {kUnread},
                {},
                true},
        // A ".b02" cut short anywhere stops every run at its scratch copy, before the index.
        CutCase{"a command header of a file without commands cut to 20 bytes",
                "app 1 A\nmenu ABC\nmenu ABCD\ncut b02 229\n",
                {kCopyStops},
                {},
                true},
        CutCase{"a counted command cut behind its binding group",
                std::string(kCommands) + "cmd ABCD/A 3\ncut b02 100\n",
                {kCopyStops},
                {},
                true}),
    NameByTitle());

}  // namespace
}  // namespace kitprune::testing
