// kitset undo killed, and a run's commit killed with a generation standing: after each kill
// and kitset recover, the set and its generation are one whole state; and undo --show on the
// record that a killed run or forget left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"
#include "support/processes.h"
#include "tests/undo_runs.h"
#include "transaction/generation.h"

namespace kitprune::testing {
namespace {

using namespace undo_runs;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Kills. After each, kitset recover; then the set and its generation are one whole state.

// The number of file-system calls of a command through its fault runner in `directory`.
int calls_of(const std::string& directory, const std::string& runner,
             const std::vector<std::string>& words) {
  const std::string count = directory + "/calls.log";
  run(directory, runner, words, {{"KITPRUNE_COUNT_FILE", count}});
  int calls = 0;
  if (FILE* f = std::fopen(count.c_str(), "r")) {
    if (std::fscanf(f, "calls %d", &calls) != 1) calls = 0;
    std::fclose(f);
  }
  fs::remove(count);
  return calls;
}

struct State {
  Files set;
  Files kept;  // the generation's kept files by extension
  bool operator==(const State&) const = default;
};

State state_in(const std::string& directory) {
  return {set_in(directory, "qv3"), kept_members(directory, "qv3")};
}

void PrintTo(const State& s, std::ostream* os) {
  *os << "set " << ::testing::PrintToString(s.set) << " kept " << ::testing::PrintToString(s.kept);
}

// The command that follows a killed one: it completes what the killed one left.
struct Next {
  std::string program;
  std::vector<std::string> words;
  int refused;  // the status of a refusal
};

Next kitset_recover() { return {KITSET_BINARY, {"recover", "qv3"}, 2}; }

// `prepare` makes the state before the command; the command is killed at each of its calls,
// and `next` follows.
void sweep_kills(const char* what, void (*prepare)(const std::string& directory),
                 const std::string& runner, const std::vector<std::string>& words,
                 const State& old_state, const State& new_state,
                 const Next& next = kitset_recover()) {
  int calls = 0;
  {
    Directory probe;
    prepare(probe.path());
    calls = calls_of(probe.path(), runner, words);
    ASSERT_EQ(state_in(probe.path()), new_state) << what;
  }
  ASSERT_GT(calls, 10) << what;
  int olds = 0, news = 0;
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(std::string(what) + " killed at call " + std::to_string(n));
    Directory directory;
    const std::string& d = directory.path();
    prepare(d);
    const Outcome killed = run(d, runner, words, {{"KITPRUNE_KILL_CALL", std::to_string(n)}});
    EXPECT_EQ(killed.signal, SIGKILL) << killed.output << killed.errors;
    const Outcome recovered = run(d, next.program, next.words);
    EXPECT_NE(recovered.status, next.refused) << recovered.errors;
    const State now = state_in(d);
    EXPECT_TRUE(now == old_state || now == new_state) << ::testing::PrintToString(now);
    olds += now == old_state;
    news += now == new_state;
    EXPECT_EQ(leftovers_in(d), std::vector<std::string>());
  }
  // Both ends were met: the sweep went through the commit point.
  EXPECT_GT(olds, 0) << what;
  EXPECT_GT(news, 0) << what;
}

void after_one_run(const std::string& directory) {
  place_set(directory, "qv3", kSet);
  ASSERT_EQ(kitprune(directory, {"qv3", "qv3", "EDITOR"}).status, 0);
}

// The states of set and generation: after the run that removed EDITOR, after its undo, and
// after a second run that removed MAILER.
struct Expected {
  State after_run, after_undo, after_second;
};

Expected expected_states() {
  Directory directory;
  const std::string& d = directory.path();
  place_set(d, "qv3", kSet);
  const Files original = set_in(d, "qv3");
  Expected e;
  kitprune(d, {"qv3", "qv3", "EDITOR"});
  e.after_run = state_in(d);
  const Files run = e.after_run.set;
  e.after_undo = {original,
                  {{".b01", run.at(".b01")}, {".b02", run.at(".b02")}, {".b05", run.at(".b05")}}};
  kitprune(d, {"qv3", "qv3", "MAILER"});
  e.after_second = {set_in(d, "qv3"),
                    {{".b01", run.at(".b01")}, {".b02", run.at(".b02")}, {".b05", run.at(".b05")}}};
  return e;
}

std::string kitset_runner() { return KITSET_FAULT_RUNNER; }

TEST(UndoKillTest, UndoKilledAtEveryCallIsWhollyBeforeOrAfter) {
  const Expected e = expected_states();
  sweep_kills("undo", after_one_run, kitset_runner(), {"undo", "qv3"}, e.after_run, e.after_undo);
}

// A run's commit replaces the generation with the set: killed anywhere, the old set stands
// with the old generation, or the new set with the new one.
TEST(UndoKillTest, RunKilledAtEveryCallWithAGenerationStanding) {
  const Expected e = expected_states();
  sweep_kills("second run", after_one_run, fault_runner(), {"qv3", "qv3", "MAILER"}, e.after_run,
              e.after_second);
}

// undo --forget killed at any call leaves the whole generation or none once the next command
// has run: kitset recover, a run that replaces nothing, or kitset undo (which undoes the run
// where the generation is whole).
TEST(UndoKillTest, ForgetKilledAtEveryCallLeavesTheWholeGenerationOrNone) {
  const Expected e = expected_states();
  const State forgotten{e.after_run.set, {}};
  sweep_kills("forget, then recover", after_one_run, kitset_runner(), {"undo", "--forget", "qv3"},
              e.after_run, forgotten);
  sweep_kills("forget, then a run", after_one_run, kitset_runner(), {"undo", "--forget", "qv3"},
              e.after_run, forgotten, {default_program(), {"qv3", "qv3", "NOSUCH"}, 255});
  sweep_kills("forget, then undo", after_one_run, kitset_runner(), {"undo", "--forget", "qv3"},
              e.after_undo, forgotten, {KITSET_BINARY, {"undo", "qv3"}, 2});
}

// What undo --show and --json tell of the record of a run (`words`) killed past its commit
// point: the run, and that undo completes it first and then undoes it.
void expect_standing_record_told(const std::string& shown, const std::string& json,
                                 const std::string& words) {
  EXPECT_NE(shown.find("\nundo: possible: kitset undo completes the unfinished replacement, "
                       "then undoes " +
                       words + " (root, "),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("EDITOR"), std::string::npos) << shown;
  for (const std::string piece :
       {"\"unfinished\":{\"record\":\".qv3.kitprune-commit\",\"state\":\"completes\","
        "\"forget\":false,\"run\":{",
        "\"qv3\",\"qv3\",\"MAILER\"],\"undone\":false", "\"undo\":true,\"why\":null}"}) {
    EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
  }
}

// A run killed past its commit point leaves its record: undo --show tells that it stands,
// which run it was, that kitset recover or any run completes it, and what undo undoes then;
// and kitset undo does just that. A record that never began leaves the generation as it was.
TEST(UndoShowTest, TellsOfAStandingRecordAndWhatUndoUndoesThen) {
  Directory probe;
  place_set(probe.path(), "qv3", kSet);
  const Files original = set_in(probe.path(), "qv3");
  after_one_run(probe.path());
  const Files after_editor = set_in(probe.path(), "qv3");
  const int calls = calls_of(probe.path(), fault_runner(), {"qv3", "qv3", "MAILER"});
  ASSERT_GT(calls, 10);
  // The killed run's words, as its description names them (the runner's name first).
  const std::string mailer = fs::path(fault_runner()).filename().string() + " qv3 qv3 MAILER";
  int completes = 0, never_began = 0;
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("MAILER killed at call " + std::to_string(n));
    Directory directory;
    const std::string& d = directory.path();
    after_one_run(d);
    const Outcome killed = run(d, fault_runner(), {"qv3", "qv3", "MAILER"},
                               {{"KITPRUNE_KILL_CALL", std::to_string(n)}});
    ASSERT_EQ(killed.signal, SIGKILL);
    if (!fs::exists(d + "/.qv3.kitprune-commit")) continue;
    const Outcome shown = kitset(d, {"undo", "--show", "qv3"});
    const Outcome json = kitset(d, {"undo", "--show", "--json", "qv3"});
    EXPECT_EQ(shown.status, 0) << shown.output;
    EXPECT_EQ(json.status, 0) << json.output;
    const bool standing = shown.output.starts_with(
        "unfinished replacement: recorded in .qv3.kitprune-commit: kitset recover, or any run on "
        "qv3, completes it; then, as completed:\nlast run: " +
        mailer + " (root, ");
    if (standing) {
      ++completes;
      expect_standing_record_told(shown.output, json.output, mailer);
    } else {
      ++never_began;
      EXPECT_TRUE(shown.output.starts_with(
          "replacement that never began: recorded in .qv3.kitprune-commit: kitset recover, or "
          "any run on qv3, removes the record\nlast run: kitprune qv3 qv3 EDITOR (root, "))
          << shown.output;
      EXPECT_TRUE(shown.output.ends_with("\nundo: possible\n")) << shown.output;
      EXPECT_NE(json.output.find("\"state\":\"given_up\",\"forget\":false,\"run\":null}"),
                std::string::npos)
          << json.output;
    }
    // Undo does what --show said.
    const Outcome undone = kitset(d, {"undo", "qv3"});
    EXPECT_EQ(undone.status, 0) << undone.errors;
    EXPECT_EQ(set_in(d, "qv3"), standing ? after_editor : original);
  }
  EXPECT_GT(completes, 0);
  EXPECT_GT(never_began, 0);
}

// A forget left unfinished is told as such: once completed, nothing is kept.
TEST(UndoShowTest, TellsOfAnUnfinishedForget) {
  Directory directory;
  const std::string& d = directory.path();
  after_one_run(d);
  const int calls = calls_of(d, kitset_runner(), {"undo", "--forget", "qv3"});
  int seen = 0;
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("forget killed at call " + std::to_string(n));
    Directory at;
    after_one_run(at.path());
    run(at.path(), kitset_runner(), {"undo", "--forget", "qv3"},
        {{"KITPRUNE_KILL_CALL", std::to_string(n)}});
    if (!fs::exists(at.path() + "/.qv3.kitprune-commit")) continue;
    const Outcome shown = kitset(at.path(), {"undo", "--show", "qv3"});
    if (!shown.output.starts_with("unfinished drop")) continue;
    ++seen;
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.output,
              "unfinished drop of the previous generation: recorded in .qv3.kitprune-commit: "
              "kitset recover, or any run on qv3, completes it\nundo: not possible: once the "
              "unfinished replacement is completed, no previous generation of qv3 is kept\n");
    const Outcome recovered = kitset(at.path(), {"recover", "qv3"});
    EXPECT_EQ(recovered.output.rfind("completed the drop of the previous generation of qv3 that "
                                     "kitset undo --forget left unfinished\n",
                                     0),
              0u)
        << recovered.output;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace kitprune::testing
