// The scratch copies read the principal files where they stand until the run first writes
// them: in place and into a new base name, prompted and from the command line, a run must
// write exactly the set that the removals leave, whether or not an application has commands
// (an in-place run whose ".b02" keeps all its commands rewrites the very file its scratch
// copy reads).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

using Files = std::map<std::string, std::string>;

// One line of a description, with the application it belongs to ("" for the menus and the
// files a removal never reads).
struct Line {
  std::string text;
  std::string application;
};

const std::vector<Line> kSet = {
    {"app 7 EDITOR The editor", "EDITOR"},
    {"app 8 LONELY No commands of its own", "LONELY"},
    {"app 3 TWIN The first twin", "TWIN"},
    {"app 9 VIEWER The viewer", "VIEWER"},
    {"app 4 TWIN The second twin", "TWIN#2"},
    {"cmd EDIT 25 7 text=\"Edit\"", "EDITOR"},
    {"cmd EDITLINE 26 7 text=\"Edit a line\"", "EDITOR"},
    {"cmd TWINCMD 25 3 text=\"Twin\"", "TWIN"},
    {"cmd VIEW 25 9 text=\"View\"", "VIEWER"},
    {"cmd VIEWSOME 1 9 text=\"Not the viewer's: kind 1\"", ""},
    {"cmd SECOND 25 4 text=\"The second twin's\"", "TWIN#2"},
    {"menu MAIN Main menu", ""},
    {"menu VIEWS Views", ""},
    {"b04 LOGIC UNITS", ""},
    {"b06 TABLE", ""},
};

// The description less the lines of the removed applications.
std::string description_without(const std::vector<std::string>& removed) {
  std::string d;
  for (const Line& line : kSet) {
    bool gone = false;
    for (const std::string& r : removed) gone = gone || line.application == r;
    if (!gone) d += line.text + "\n";
  }
  return d;
}

struct RemovalCase {
  const char* name;
  std::vector<std::string> names;    // as given
  std::vector<std::string> removed;  // the applications that go (TWIN#2: the second TWIN)
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class PrincipalReadTest : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(PrincipalReadTest, WritesTheSetTheRemovalsLeaveInEveryForm) {
  const RemovalCase& c = GetParam();
  const Files principal = set_files("qv3", description_without({}));
  for (const bool in_place : {true, false}) {
    for (const bool prompted : {true, false}) {
      SCOPED_TRACE(std::string(in_place ? "in place" : "new base") +
                   (prompted ? ", prompted" : ", command line"));
      const std::string output = in_place ? "qv3" : "out";
      Invocation invocation;
      invocation.sets = {{"qv3", description_without({})}};
      invocation.words = {"qv3", output};
      for (const char* channel : {"40", "41", "50", "51"}) {
        invocation.environment[channel] = std::nullopt;
      }
      if (prompted) {
        for (const std::string& name : c.names) invocation.input += name + "\n";
        invocation.input += "\n";
      } else {
        invocation.words.insert(invocation.words.end(), c.names.begin(), c.names.end());
      }
      const Outcome outcome = run_in_fresh_directory(invocation);
      ASSERT_EQ(outcome.failure, "");
      EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
      Files expected = principal;
      if (!c.removed.empty()) {
        const Files written = set_files(output, description_without(c.removed));
        for (const auto& [name, bytes] : written) expected[name] = bytes;
      }
      EXPECT_EQ(outcome.files, expected) << outcome.errors;
      EXPECT_TRUE(outcome.other_entries.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Removals, PrincipalReadTest,
    ::testing::Values(
        RemovalCase{"with_commands", {"EDITOR"}, {"EDITOR"}},
        RemovalCase{"without_commands", {"LONELY"}, {"LONELY"}},
        RemovalCase{"without_then_with", {"LONELY", "VIEWER"}, {"LONELY", "VIEWER"}},
        RemovalCase{"with_then_without", {"EDITOR", "LONELY"}, {"EDITOR", "LONELY"}},
        RemovalCase{"not_found", {"NOSUCH"}, {}},
        RemovalCase{"not_found_then_without", {"NOSUCH", "LONELY"}, {"LONELY"}},
        RemovalCase{"twins_in_record_order", {"TWIN", "TWIN"}, {"TWIN", "TWIN#2"}},
        RemovalCase{"first_and_last", {"EDITOR", "TWIN", "TWIN"}, {"EDITOR", "TWIN", "TWIN#2"}}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kitprune::testing
