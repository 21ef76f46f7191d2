// kitset build on descriptions larger than the record layer's blocks and its own reads: the
// files it writes, record by record as it reads the lines, are the bytes of the description
// read whole in memory (set_files), from a file and from standard input; and a description
// that turns out bad, however late, leaves the old set as it was and nothing beside it.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"

namespace kitprune::testing {
namespace {

// `count` lines made by `line` from their number.
template <typename Line>
std::string repeated(int count, Line line) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line(i);
  return out;
}

std::string applications(int count) {
  return repeated(count, [](int i) {
    return "app " + std::to_string(i % 9000 + 1) + " APP" + std::to_string(i) + " text " +
           std::to_string(i) + "\n";
  });
}

// Names that do not come in order, so that the generated index is sorted for real.
std::string commands(int count) {
  return repeated(count, [](int i) {
    return "cmd C" + std::to_string((i * 7919) % 100000) + " 25 " + std::to_string(i % 50) + "\n";
  });
}

std::string menus(int count) {
  return repeated(count, [](int i) { return "menu M" + std::to_string((i * 31) % 1000) + "\n"; });
}

// A first line of `length` bytes (a comment) puts the lines behind it where a test needs them.
std::string comment_of(std::size_t length) { return "#" + std::string(length - 2, '-') + "\n"; }

const char kOldSet[] = "app 1 OLD\ncmd OLD 25 1\nmenu OLD\nb04 OLD\nb06 OLD\n";

// kitset build of `description` into the set "s", from the file d.set or from standard
// input, over an old set or none.
Invocation build_over(const std::string& description, bool from_input, bool old_set) {
  Invocation build;
  build.program = KITSET_BINARY;
  build.words = {"build", from_input ? "-" : "d.set", "s", "--force"};
  if (old_set) build.sets = {{"s", kOldSet}};
  if (from_input) {
    build.input = description;
  } else {
    build.files = {{"d.set", description}};
  }
  return build;
}

struct BuildCase {
  const char* title;
  std::string description;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.title; }

class StreamedBuildTest : public ::testing::TestWithParam<BuildCase> {};

// The build replaces an old set, so that a file described as missing must go too.
TEST_P(StreamedBuildTest, WritesWhatTheDescriptionReadWholeGives) {
  const BuildCase& c = GetParam();
  const std::map<std::string, std::string> expected = set_files("s", c.description);
  for (const bool from_input : {false, true}) {
    SCOPED_TRACE(from_input ? "standard input" : "file");
    Outcome outcome = run_in_fresh_directory(build_over(c.description, from_input, true));
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.status, 0);
    outcome.files.erase("d.set");
    EXPECT_EQ(outcome.files, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, StreamedBuildTest,
    ::testing::Values(
        BuildCase{"applications over many blocks", applications(3000)},
        BuildCase{"headers put again behind many blocks",
                  commands(400) + menus(600) + "count b03 7\nheader b02 \"    \"commands\n"},
        BuildCase{"generated index of many commands and menus", menus(700) + commands(2000)},
        BuildCase{"cut inside a record far behind the first block",
                  applications(2000) + "cut b01 50001\ncut b04 1\nb04 x\n"},
        BuildCase{"cut into the header and of whole files",
                  commands(3) + "cut b02 300\ncut b03 20\ncut b05 48\napp 1 A\ncut b01 82\n"},
        BuildCase{"files described as missing after their records",
                  applications(2000) + commands(100) + "missing b01\nmissing b05\nmissing b04\n"},
        BuildCase{"index given after commands that would have made one",
                  commands(300) + "entry X 1 2\n" + commands(5) + "b05 raw\n"},
        // Line ends split across the file reads of 65536 bytes, CR before LF, and a last
        // line without its end.
        BuildCase{"line ends across reads",
                  comment_of(65535 - 5 - 8999 * 7) +
                      repeated(9000, [](int) { return std::string("b06 x\r\n"); }) +
                      comment_of(70000) + "b06 last"}),
    NameByTitle());

// The one description that is read whole before the set is written: a file of the set that
// it replaces, which cannot give way to the new file while it is read.
TEST(StreamedBuildTest, TakesADescriptionThatIsAFileOfTheSetItReplaces) {
  const std::string description = applications(1000) + "cmd X 25 1\n";
  Invocation build;
  build.program = KITSET_BINARY;
  build.words = {"build", "s.b04", "s", "--force"};
  build.sets = {{"s", kOldSet}};
  build.files = {{"s.b04", description}};
  const Outcome outcome = run_in_fresh_directory(build);
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.files, set_files("s", description));
}

struct LateErrorCase {
  const char* title;
  std::string description;
  std::string error;  // without "kitset: " and the description's name
};

void PrintTo(const LateErrorCase& c, std::ostream* os) { *os << c.title; }

class LateErrorTest : public ::testing::TestWithParam<LateErrorCase> {};

// Records of the good lines before it are written already: they go, the old set stays, no
// staging file and no lock is left, and the message is the line's.
TEST_P(LateErrorTest, LeavesTheOldSetAndNothingElse) {
  const LateErrorCase& c = GetParam();
  for (const bool from_input : {false, true}) {
    for (const bool old_set : {false, true}) {
      SCOPED_TRACE(std::string(from_input ? "standard input" : "file") +
                   (old_set ? ", over an old set" : ""));
      Outcome outcome = run_in_fresh_directory(build_over(c.description, from_input, old_set));
      EXPECT_EQ(outcome.failure, "");
      EXPECT_EQ(outcome.output, "");
      EXPECT_EQ(outcome.errors, "kitset: " + std::string(from_input ? "standard input" : "d.set") +
                                    ": " + c.error + "\n");
      EXPECT_EQ(outcome.status, 2);
      outcome.files.erase("d.set");
      const std::map<std::string, std::string> before =
          old_set ? set_files("s", kOldSet) : std::map<std::string, std::string>();
      EXPECT_EQ(outcome.files, before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, LateErrorTest,
    ::testing::Values(
        LateErrorCase{"a bad line behind many records",
                      applications(3000) + commands(200) + "menu TOOLONGNAMEFORAMENU\n",
                      "line 3201: name \"TOOLONGNAMEFORAMENU\" is longer than 15 characters"},
        LateErrorCase{"a last line without its end", applications(2000) + "missing b04\ncmd X",
                      "line 2002: cmd needs a name and a kind"},
        LateErrorCase{"a cut longer than its file, known at the end",
                      "cut b01 200000\n" + applications(2000),
                      "line 1: cut b01 200000: the file holds only 164000 bytes"}),
    NameByTitle());

}  // namespace
}  // namespace kitprune::testing
