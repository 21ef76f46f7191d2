// kitset build and dump seen from outside: the exact bytes a description gives, the set
// one item a line, and dump --json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"
#include "tests/kitset_runs.h"

namespace kitprune::testing {
namespace {

// ---------------------------------------------------------------------------------------
// build

// The six files of kSmallDescription, spelled out column by column.
std::map<std::string, std::string> small_set_bytes(const std::string& base) {
  const std::string command = "EDIT           X" + rec("Edit a file", 80) + "  25" + "    " +
                              "   7" + std::string(4 + 137, ' ');
  return {
      {base + ".b01", rec("#1   7" + rec("EDITOR", 20) + "Text editor", 82)},
      {base + ".b02", rec("   2", 249) + command},
      {base + ".b03", rec("   2", 56) + rec("MAIN           "
                                            " Main menu",
                                            56)},
      {base + ".b04", ""},
      {base + ".b05",
       rec("   3", 24) + "EDIT           X" + "   1   2" + rec("MAIN", 16) + "   8   2"},
      {base + ".b06", ""},
  };
}

TEST(KitsetBuildTest, WritesTheExactBytesOfTheDescription) {
  const Outcome outcome =
      kitset({"build", "small.set", "s"}, {}, {{"small.set", kSmallDescription}});
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.status, 0);
  std::map<std::string, std::string> expected = small_set_bytes("s");
  expected["small.set"] = kSmallDescription;
  EXPECT_EQ(outcome.files, expected);
}

// A description of "-" is standard input, here a pipe.
TEST(KitsetBuildTest, ReadsTheDescriptionFromStandardInput) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = {"build", "-", "s"};
  invocation.input = kSmallDescription;
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.files, small_set_bytes("s"));
}

TEST(KitsetBuildTest, RefusesToReplaceASetWithoutForce) {
  const std::map<std::string, std::string> description = {{"small.set", kSmallDescription}};
  const std::vector<PlacedSet> old_set = {{"s", "app 1 OLD\n"}};
  Invocation refused_build;
  refused_build.program = KITSET_BINARY;
  refused_build.words = {"build", "small.set", "s"};
  refused_build.sets = old_set;
  refused_build.files = description;
  const Outcome refused = run_in_fresh_directory(refused_build);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(refused.errors, "kitset: s.b01 exists (--force replaces the set)\n");
  EXPECT_EQ(refused.status, 2);
  std::map<std::string, std::string> unchanged = set_files("s", "app 1 OLD\n");
  unchanged["small.set"] = kSmallDescription;
  EXPECT_EQ(refused.files, unchanged);

  const Outcome forced = kitset({"build", "small.set", "s", "--force"}, old_set, description);
  EXPECT_EQ(forced.output, "");
  EXPECT_EQ(forced.status, 0);
  std::map<std::string, std::string> replaced = small_set_bytes("s");
  replaced["small.set"] = kSmallDescription;
  EXPECT_EQ(forced.files, replaced);
}

// A file of the old set that the new description leaves out must not survive.
TEST(KitsetBuildTest, ForcedBuildRemovesAFileDescribedAsMissing) {
  const Outcome outcome = kitset({"build", "d.set", "s", "--force"}, {{"s", "app 1 OLD\n"}},
                                 {{"d.set", "missing b04\n"}});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.files.count("s.b04"), 0u);
  EXPECT_EQ(outcome.files.count("s.b03"), 1u);
}

TEST(KitsetBuildTest, BadDescriptionLineNamesTheLineAndWritesNothing) {
  Invocation bad;
  bad.program = KITSET_BINARY;
  bad.words = {"build", "bad.set", "s"};
  bad.files = {{"bad.set", "app 7 EDITOR\n\ncmd EDIT\n"}};
  const Outcome outcome = run_in_fresh_directory(bad);
  EXPECT_EQ(outcome.errors, "kitset: bad.set: line 3: cmd needs a name and a kind\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.files.size(), 1u);  // the description only
}

// ---------------------------------------------------------------------------------------
// dump

struct DumpCase {
  const char* title;
  std::string description;
  std::vector<std::string> lines;
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.title; }

class DumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpTest, ShowsTheSetOneItemALine) {
  const DumpCase& c = GetParam();
  const Outcome outcome = kitset({"dump", "s"}, {{"s", c.description}});
  EXPECT_EQ(outcome.output, lines(c.lines));
  EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DumpTest,
    ::testing::Values(
        DumpCase{"small set",
                 kSmallDescription,
                 {"set base=\"s\"", "file b01 name=\"s.b01\" bytes=82 records=1",
                  "file b02 name=\"s.b02\" bytes=498 records=2 count=2",
                  "file b03 name=\"s.b03\" bytes=112 records=2 count=2",
                  "file b04 name=\"s.b04\" bytes=0 records=0",
                  "file b05 name=\"s.b05\" bytes=72 records=3 count=3",
                  "file b06 name=\"s.b06\" bytes=0 records=0",
                  "app record=1 number=7 name=\"EDITOR\" text=\"Text editor\" commands=1",
                  "cmd record=2 name=\"EDIT\" variant=\"X\" kind=25 app=7 binding=\"  25       7\"",
                  "menu record=2 name=\"MAIN\" variant=\"\" text=\"Main menu\"",
                  "entry record=2 name=\"EDIT\" variant=\"X\" kind=1 source=2",
                  "entry record=3 name=\"MAIN\" variant=\"\" kind=8 source=2"}},
        // Records that kitprune passes over: before and behind the application run,
        // behind a record count, and a last record cut short. Number fields that do not
        // decode show their columns.
        DumpCase{"records out of place",
                 "b01 TITLE\n"
                 "app \"12a \" BAD\n"
                 "app 0 \" ZERO\"\n"
                 "b01 SEPARATOR\n"
                 "app 9 LATE\n"
                 "cmd A\\B 26 binding=\"\\x01\"\n"
                 "cmd B 1\n"
                 "count b02 2\n"
                 "menu M\n"
                 "cut b03 50\n"
                 "entry ZZ 3 \"   -\"\n"
                 "b04 FOUR\n",
                 {"set base=\"s\"", "file b01 name=\"s.b01\" bytes=410 records=5",
                  "file b02 name=\"s.b02\" bytes=747 records=3 count=2",
                  "file b03 name=\"s.b03\" bytes=62 records=1 count=2 cut=6",
                  "file b04 name=\"s.b04\" bytes=32 records=1",
                  "file b05 name=\"s.b05\" bytes=48 records=2 count=2",
                  "file b06 name=\"s.b06\" bytes=0 records=0",
                  "app record=2 number=\"12a\" name=\"BAD\" text=\"\" commands=0",
                  "app record=3 number=0 name=\" ZERO\" text=\"\" commands=0",
                  "cmd record=2 name=\"A\\\\B\" variant=\"\" kind=\"\\x01\" app=0 "
                  "binding=\"\\x01\"",
                  "entry record=2 name=\"ZZ\" variant=\"\" kind=3 source=\"   -\"",
                  "stray b01 record=1 why=not-application bytes=\"TITLE\"",
                  "stray b01 record=4 why=not-application bytes=\"SEPARATOR\"",
                  "stray b01 record=5 why=behind-application-run bytes=\"#1   9LATE\"",
                  "stray b02 record=3 why=behind-count bytes=\"B" + std::string(95, ' ') +
                      "   1       0\"",
                  "stray b03 record=2 why=cut-short bytes=\"M\""}}),
    NameByTitle());

// A reader that has gone ends kitset as it ends a filter: killed by SIGPIPE, without a word.
TEST(KitsetOutputTest, AClosedPipeEndsItQuietly) {
  std::string description;
  for (int k = 0; k < 3000; ++k) description += "app 1 A" + std::to_string(k) + "\n";
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"dump", "s"},
                                             {"dump", "--json", "s"},
                                             {"check", "s"},
                                             {"diff", "s", "t"},
                                             {"plan", "s", "A1"},
                                             {"--help"}}) {
    SCOPED_TRACE(words[0]);
    Invocation invocation;
    invocation.program = KITSET_BINARY;
    invocation.words = words;
    invocation.sets = {{"s", description + "b01 X\n"}, {"t", "app 1 Z\n"}};
    invocation.output_closed = true;
    const Outcome outcome = run_in_fresh_directory(invocation);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(outcome.errors, "");
    std::map<std::string, std::string> files = set_files("s", description + "b01 X\n");
    files.merge(set_files("t", "app 1 Z\n"));
    EXPECT_EQ(outcome.files, files);
  }
}

// A dump needs all six files; check is the verb for a set that lacks one.
TEST(KitsetDumpTest, RefusesASetWithAMissingFile) {
  expect_refusal({"dump", "s"}, "missing file s.b04", {{"s", "app 1 A\nmissing b04\n"}});
}

// ---------------------------------------------------------------------------------------
// dump --json

TEST(KitsetDumpTest, JsonHoldsTheDumpAsOneObject) {
  const Outcome outcome =
      kitset({"dump", "--json", "s"}, {{"s", kSmallDescription + "b01 \"T\\xE9\\x01\\\"\\\\\"\n"}});
  EXPECT_EQ(outcome.output,
            "{\"base\":\"s\",\"files\":{\"b01\":{\"name\":\"s.b01\",\"bytes\":164,\"records\":2},"
            "\"b02\":{\"name\":\"s.b02\",\"bytes\":498,\"records\":2,\"count\":2},\"b03\":{"
            "\"name\":\"s.b03\",\"bytes\":112,\"records\":2,\"count\":2},\"b04\":{\"name\":"
            "\"s.b04\",\"bytes\":0,\"records\":0},\"b05\":{\"name\":\"s.b05\",\"bytes\":72,"
            "\"records\":3,\"count\":3},\"b06\":{\"name\":\"s.b06\",\"bytes\":0,\"records\":0}},"
            "\"applications\":[{\"record\":1,\"number\":7,\"name\":\"EDITOR\",\"text\":\"Text "
            "editor\",\"commands\":1}],\"commands\":[{\"record\":2,\"name\":\"EDIT\",\"variant\":"
            "\"X\",\"kind\":25,\"app\":7,\"binding\":\"  25       7\",\"text\":\"Edit a file\","
            "\"rest\":\"\"}],\"menus\":[{\"record\":2,\"name\":\"MAIN\",\"variant\":\"\",\"text\":"
            "\"Main menu\"}],\"index\":[{\"record\":2,\"name\":\"EDIT\",\"variant\":\"X\","
            "\"kind\":1,\"source\":2},{\"record\":3,\"name\":\"MAIN\",\"variant\":\"\",\"kind\":8,"
            "\"source\":2}],\"strays\":[{\"file\":\"b01\",\"record\":2,\"why\":\"not-application\","
            "\"bytes\":\"T\\u00e9\\u0001\\\"\\\\\"}]}\n");
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
}  // namespace kitprune::testing
