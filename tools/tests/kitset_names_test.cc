// Names and numbers that do more than a user may think, as kitset tells them and as the run
// does them: check's findings for two applications of one number and for a name the run
// carries twice, each held against a real kitprune run; and plan following an application
// record that joins the application run once the applications before it are gone.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"

namespace kitprune::testing {
namespace {

struct RepeatCase {
  const char* title;
  std::string set;
  std::vector<std::string> findings;  // check's lines (notes aside)
  std::string kind;                   // the findings' kind in check --json
  // What the run does: the names it is given, and the applications and commands left.
  std::vector<std::string> words;
  std::vector<std::string> left;  // "app NAME" and "cmd NAME" lines of dump, in order
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.title; }

class CheckRepeatsTest : public ::testing::TestWithParam<RepeatCase> {};

std::vector<std::string> lines_starting(const std::string& text,
                                        const std::vector<std::string>& starts) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    for (const std::string& s : starts) {
      if (line.starts_with(s)) out.push_back(line);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

TEST_P(CheckRepeatsTest, SaysWhatTheRunDoes) {
  const RepeatCase& c = GetParam();
  Invocation check;
  check.program = KITSET_BINARY;
  check.words = {"check", "s"};
  check.sets = {{"s", c.set}};
  const Outcome checked = run_in_fresh_directory(check);
  EXPECT_EQ(checked.status, 1) << checked.output;
  std::vector<std::string> findings = lines_starting(checked.output, {"s."});
  EXPECT_EQ(findings, c.findings) << checked.output;
  Invocation json = check;
  json.words = {"check", "--json", "s"};
  const Outcome as_json = run_in_fresh_directory(json);
  EXPECT_NE(as_json.output.find("{\"kind\":\"" + c.kind + "\",\"file\":\"s.b01\",\"record\":2,"),
            std::string::npos)
      << as_json.output;

  Invocation run;
  run.words = c.words;
  run.sets = {{"s", c.set}};
  run.keep_directory = true;
  const Outcome ran = run_in_fresh_directory(run);
  ASSERT_EQ(ran.status, 0) << ran.output;
  Invocation dump;
  dump.program = KITSET_BINARY;
  dump.words = {"dump", c.words[1]};
  const Outcome dumped = run_in_directory(dump, ran.directory);
  remove_run_directory(ran.directory);
  std::vector<std::string> left;
  for (const std::string& line : lines_starting(dumped.output, {"app ", "cmd "})) {
    const std::size_t name = line.find("name=\"") + 6;
    left.push_back(line.substr(0, 4) + line.substr(name, line.find('"', name) - name));
  }
  EXPECT_EQ(left, c.left) << dumped.output;
}

INSTANTIATE_TEST_SUITE_P(
    Repeats, CheckRepeatsTest,
    ::testing::Values(
        // Removing EDITOR takes VIEW's command too: they share the number 7.
        RepeatCase{"two applications of one number",
                   "app 7 EDITOR\napp 7 VIEW\ncmd EDIT 25 7\ncmd SHOW 26 7\n",
                   {"s.b01: record 2: application \"VIEW\" has the number 7 of application "
                    "\"EDITOR\" (record 1): a removal of either removes the commands of both"},
                   "number-shared",
                   {"s", "out", "EDITOR"},
                   {"app VIEW"}},
        // A removal by name takes the first; the second needs the name again.
        RepeatCase{"one name twice",
                   "app 7 EDITOR\napp 8 \"  EDITOR\"\ncmd EDIT 25 7\ncmd SHOW 25 8\n",
                   {"s.b01: record 2: application \"  EDITOR\" has the name of record 1: a "
                    "removal by that name takes the first; name it again to remove this one"},
                   "name-repeated",
                   {"s", "out", "EDITOR"},
                   {"app   EDITOR", "cmd SHOW"}},
        // The first of the name is numbered 0: a removal by the name does nothing, so the
        // second is never removed.
        RepeatCase{"one name twice, the first numbered 0",
                   "app 0 EDITOR\napp 8 EDITOR\ncmd SHOW 25 8\n",
                   {"s.b01: record 2: application \"EDITOR\" has the name of record 1: a "
                    "removal by that name takes the first, which has the number 0 and never "
                    "goes, so this one is never removed"},
                   "name-repeated",
                   {"s", "s", "EDITOR"},
                   {"app EDITOR", "app EDITOR", "cmd SHOW"}}),
    NameByTitle());

// printf 'app 1 A\nb01 END\napp 2 B\ncmd X 25 2\n': once A goes, B is the first record of
// the application run, and a run given A and then B removes B and its command X. The plan
// says so, as the run does it.
TEST(KitsetPlanJoinTest, AnApplicationThatJoinsTheRunIsPlannedAsTheRunRemovesIt) {
  const std::string set = "app 1 A\nb01 END\napp 2 B\ncmd X 25 2\n";
  const std::string expected =
      "app record=1 number=1 name=\"A\"\n"
      "app record=3 number=2 name=\"B\"\n"
      "cmd record=2 name=\"X\" kind=25 app=2\n"
      "writes yes\n"
      "index entries=0\n";
  Invocation plan;
  plan.program = KITSET_BINARY;
  plan.words = {"plan", "j2", "A", "B"};
  plan.sets = {{"j2", set}};
  const Outcome planned = run_in_fresh_directory(plan);
  EXPECT_EQ(planned.output, expected);
  EXPECT_EQ(planned.status, 0);
  Invocation run;
  run.words = {"j2", "j2", "A", "B"};
  run.sets = {{"j2", set}};
  run.keep_directory = true;
  const Outcome ran = run_in_fresh_directory(run);
  ASSERT_EQ(ran.status, 0);
  EXPECT_NE(ran.output.find("Removing application B"), std::string::npos) << ran.output;
  Invocation dump;
  dump.program = KITSET_BINARY;
  dump.words = {"dump", "j2"};
  const Outcome dumped = run_in_directory(dump, ran.directory);
  remove_run_directory(ran.directory);
  EXPECT_EQ(dumped.output.find("app record="), std::string::npos) << dumped.output;
  EXPECT_EQ(dumped.output.find("cmd record="), std::string::npos) << dumped.output;
}

}  // namespace
}  // namespace kitprune::testing
