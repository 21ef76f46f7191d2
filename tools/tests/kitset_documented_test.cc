// Fine points that the manual states, held to the program: how build reads a variant, what
// record a partial-record finding names, how plan shows a blank answer, and what diff
// shows for index entries and header counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

Outcome kitset(const std::vector<std::string>& words, const std::vector<PlacedSet>& sets) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = words;
  invocation.sets = sets;
  Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  return outcome;
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out.append(item).append("\n");
  return out;
}

// Only a "/" outside quotes sets the variant; one inside a quoted piece is part of the name.
TEST(KitsetDocumentedTest, OnlyAnUnquotedSlashSetsTheVariant) {
  const Outcome outcome = kitset(
      {"dump", "s"},
      {{"s", "cmd \"ABCDEFGHIJKLM/A\" 1\ncmd ABC/B 1\ncmd \"AB/C\"/D 1\ncmd \"AB\"/\"E\" 1\n"}});
  for (const char* line : {"cmd record=2 name=\"ABCDEFGHIJKLM/A\" variant=\"\" kind=1",
                           "cmd record=3 name=\"ABC\" variant=\"B\" kind=1",
                           "cmd record=4 name=\"AB/C\" variant=\"D\"",
                           "cmd record=5 name=\"AB\" variant=\"E\" kind=1"}) {
    EXPECT_NE(outcome.output.find(line), std::string::npos) << line << "\n" << outcome.output;
  }
}

// A partial record is one record: its number is in the JSON, its length in the text.
TEST(KitsetDocumentedTest, APartialRecordFindingNamesTheRecordCutShort) {
  const Outcome outcome =
      kitset({"check", "--json", "s"}, {{"s", "app 1 A\napp 2 B\ncut b01 10\n"}});
  EXPECT_NE(outcome.output.find("{\"kind\":\"partial-record\",\"file\":\"s.b01\",\"record\":2,"
                                "\"text\":\"s.b01: 154 bytes is no whole number of 82-byte "
                                "records: the last record has 72 bytes\"}"),
            std::string::npos)
      << outcome.output;
}

// A blank answer ends the questions as an empty one does, and is shown as it was given.
TEST(KitsetDocumentedTest, PlanShowsABlankAnswerWithItsBlanks) {
  const std::vector<PlacedSet> set = {{"s", "app 1 A\ncmd X 25 1\n"}};
  EXPECT_EQ(kitset({"plan", "s", "  ", "A"}, set).output,
            lines({"not-found name=\"  \"", "not-asked name=\"A\"", "writes no", "leaves unchanged",
                   "index entries=1"}));
  EXPECT_EQ(kitset({"plan", "s", "", "A "}, set).output,
            lines({"not-found name=\"\"", "not-asked name=\"A \"", "writes no", "leaves unchanged",
                   "index entries=1"}));
  const Outcome json = kitset({"plan", "--json", "s", "  "}, set);
  EXPECT_NE(json.output.find("\"not_found\":[\"  \"]"), std::string::npos) << json.output;
}

// An entry is the same while it points at the same command or menu, wherever that stands;
// one that points at another shows its source numbers, equal when the record there changed.
// A header count is right or, where it is not, compared by its value.
TEST(KitsetDocumentedTest, DiffOfEntriesAndHeaderCounts) {
  EXPECT_EQ(
      kitset({"diff", "a", "b"}, {{"a", "cmd EDIT 1 7\n"}, {"b", "cmd EDIT 1 8\n"}}).output,
      lines({"- cmd record=2 name=\"EDIT\" variant=\"\" kind=1 app=7 binding=\"   1       7\"",
             "+ cmd record=2 name=\"EDIT\" variant=\"\" kind=1 app=8 binding=\"   1       8\"",
             "~ entry name=\"EDIT\" variant=\"\" kind=1 source=2->2"}));
  // Two counts beyond the end of the file, both wrong: compared by their values.
  EXPECT_EQ(
      kitset({"diff", "a", "b"}, {{"a", "menu M\ncount b03 5\n"}, {"b", "menu M\ncount b03 7\n"}})
          .output,
      lines({"~ header file=b03 count=5->7"}));
  // Two right counts are alike, whatever their values.
  EXPECT_EQ(kitset({"diff", "a", "b"}, {{"a", "menu M\n"}, {"b", "menu M\nmenu N\n"}}).output,
            lines({"+ menu record=3 name=\"N\" variant=\"\" text=\"\"",
                   "+ entry record=3 name=\"N\" variant=\"\" kind=8 source=3"}));
}

}  // namespace
}  // namespace kitprune::testing
