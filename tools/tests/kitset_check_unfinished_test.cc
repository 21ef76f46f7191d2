// kitset check on a set whose run was killed between the exchanges of its commit: it says
// first that the set is half replaced and what completes it, calls the files the record
// still needs so ("do not remove"), and only the files no record names leftovers. A user who
// follows the advice to the letter (removes every leftover, then runs kitset recover) ends
// with the new set and its kept generation, nothing lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

const std::string kSet =
    "app 7 EDITOR The editor\napp 9 VIEWER The viewer\ncmd EDIT 25 7\ncmd VIEW 25 9\n"
    "menu FILE File\nb04 LOGIC\nb06 TABLE\n";

// A staging file of an earlier run that died before it wrote any record: no record names it.
const std::string kStray = ".qv3.b04.kitprune-9";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct KilledRun {
  std::string directory;
  Files expected;    // the set a clean run leaves
  Files generation;  // and its kept generation (a description names other inodes)
};

// The run qv3 qv3 EDITOR killed at the second exchange of its commit, with kStray beside it.
KilledRun killed_between_exchanges() {
  KilledRun k;
  const std::vector<std::string> words = {"qv3", "qv3", "EDITOR"};
  const int second = call_number(calls_of_a_clean_run(words, kSet), "exchange", 2);
  EXPECT_GT(second, 0);
  Invocation clean;
  clean.program = fault_runner();
  clean.words = words;
  clean.sets = {{"qv3", kSet}};
  const Outcome done = run_in_fresh_directory(clean);
  EXPECT_EQ(done.status, 0) << done.errors;
  k.expected = done.files;
  k.generation = done.generation;
  k.generation.erase(".qv3.kitprune-prev");
  Invocation killed = clean;
  killed.environment = {{"KITPRUNE_KILL_CALL", std::to_string(second)}};
  killed.keep_directory = true;
  const Outcome cut = run_in_fresh_directory(killed);
  EXPECT_EQ(cut.signal, SIGKILL);
  k.directory = cut.directory;
  place(k.directory, {{kStray, "stray"}});
  return k;
}

Outcome kitset(const std::vector<std::string>& words, const std::string& directory) {
  Invocation run;
  run.program = KITSET_BINARY;
  run.words = words;
  return run_in_directory(run, directory);
}

TEST(KitsetCheckUnfinishedTest, FollowingTheAdviceEndsWithTheNewSet) {
  const KilledRun k = killed_between_exchanges();
  ASSERT_FALSE(k.directory.empty());
  const Outcome check = kitset({"check", "qv3"}, k.directory);
  EXPECT_EQ(check.status, 1);
  const std::vector<std::string> lines = lines_of(check.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "unfinished replacement of the set, recorded in .qv3.kitprune-commit; the set is "
            "half replaced: kitset recover (or any kitprune run on the set) completes it");
  // The new file of qv3.b02 not yet moved, and the old qv3.b01 exchanged out of place: both
  // needed (the one for the new set, the other for the kept generation).
  for (const char* needed : {".qv3.b02.kitprune-1", ".qv3.b01.kitprune-1"}) {
    EXPECT_NE(check.output.find(std::string("needed by the unfinished replacement: do not "
                                            "remove: ") +
                                needed + "\n"),
              std::string::npos)
        << check.output;
  }
  std::vector<std::string> leftovers;
  const std::string leftover = "leftover file of an earlier run: ";
  for (const std::string& line : lines) {
    if (line.starts_with(leftover)) leftovers.push_back(line.substr(leftover.size()));
  }
  EXPECT_EQ(leftovers, std::vector<std::string>{kStray}) << check.output;

  const Outcome json = kitset({"check", "--json", "qv3"}, k.directory);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.output.rfind("{\"findings\":[{\"kind\":\"unfinished\",", 0), 0u) << json.output;
  EXPECT_NE(json.output.find("{\"kind\":\"needed\",\"file\":\".qv3.b02.kitprune-1\",\"record\":"
                             "null,\"text\":\"needed by the unfinished replacement: do not "
                             "remove: .qv3.b02.kitprune-1\"}"),
            std::string::npos)
      << json.output;
  EXPECT_NE(json.output.find("{\"kind\":\"leftover\",\"file\":\"" + kStray + "\""),
            std::string::npos)
      << json.output;

  // As told: the leftovers go, then kitset recover.
  for (const std::string& name : leftovers) {
    EXPECT_EQ(std::remove((k.directory + "/" + name).c_str()), 0) << name;
  }
  const Outcome recovered = kitset({"recover", "qv3"}, k.directory);
  EXPECT_EQ(recovered.status, 0) << recovered.errors;
  Files now = files_in_with_generation(k.directory);
  Files kept = take_sound_generations(k.directory, &now);
  EXPECT_EQ(now, k.expected);
  EXPECT_EQ(kept.erase(".qv3.kitprune-prev"), 1u);
  EXPECT_EQ(kept, k.generation);
  EXPECT_EQ(kitset({"check", "qv3"}, k.directory).status, 0);
  remove_run_directory(k.directory);
}

// A record given up before anything moved (its new files gone): the old set stands, and
// what is left of the replacement goes with recover; nothing there is needed.
TEST(KitsetCheckUnfinishedTest, AGivenUpRecordNeedsNothing) {
  const KilledRun k = killed_between_exchanges();
  ASSERT_FALSE(k.directory.empty());
  // The old qv3.b01 back at its name over the new one, as an undone move leaves it.
  const std::string b01 = k.directory + "/qv3.b01";
  ASSERT_EQ(std::rename((k.directory + "/.qv3.b01.kitprune-1").c_str(), b01.c_str()), 0);
  const Outcome check = kitset({"check", "qv3"}, k.directory);
  EXPECT_EQ(lines_of(check.output).front(),
            "unfinished replacement of the set, recorded in .qv3.kitprune-commit; given up "
            "before anything moved: the set stands as it was; kitset recover (or any kitprune "
            "run on the set) removes the record and its files")
      << check.output;
  EXPECT_EQ(check.output.find("needed by"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("leftover file of an earlier run: .qv3.b02.kitprune-1\n"),
            std::string::npos)
      << check.output;
  remove_run_directory(k.directory);
}

}  // namespace
}  // namespace kitprune::testing
