// What the tests of kitset undo and the kept generation share: a directory of a test's own,
// the two programs run in it, two sets, and the generation as it stands beside a set.
#ifndef KITPRUNE_TOOLS_TESTS_UNDO_RUNS_H_
#define KITPRUNE_TOOLS_TESTS_UNDO_RUNS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"
#include "transaction/generation.h"

namespace kitprune::testing::undo_runs {

namespace fs = std::filesystem;

inline const char kSet[] =
    "app 7 EDITOR The editor\n"
    "app 12 MAILER The mailer\n"
    "app 9 VIEWER The viewer\n"
    "cmd EDIT 25 7\ncmd EDITLINE 26 7\ncmd MAIL 25 12\ncmd SEND 26 12\ncmd VIEW 25 9\n"
    "cmd HELP 1\nmenu MAIN Main menu\nmenu FILE File menu\n"
    "b04 fourth\nb06 sixth\n";
inline const char kOther[] =
    "app 1 OTHER\ncmd OTHER 25 1\nmenu OTHER\nb04 other fourth\nb06 other sixth\n";

// One directory for a test, removed at its end.
class Directory {
 public:
  Directory() : path_(make_directory()) {}
  ~Directory() { remove_run_directory(path_); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline Outcome run(const std::string& directory, const std::string& program,
                   const std::vector<std::string>& words,
                   const std::map<std::string, std::optional<std::string>>& environment = {}) {
  Invocation invocation;
  invocation.program = program;
  invocation.words = words;
  invocation.environment = environment;
  Outcome outcome = run_in_directory(invocation, directory);
  EXPECT_EQ(outcome.failure, "");
  return outcome;
}

inline Outcome kitset(const std::string& directory, const std::vector<std::string>& words) {
  return run(directory, KITSET_BINARY, words);
}

inline Outcome kitprune(const std::string& directory, const std::vector<std::string>& words,
                        const std::map<std::string, std::optional<std::string>>& environment = {}) {
  return run(directory, default_program(), words, environment);
}

// The files whose names end in ".kitprune-prev": the generation as it stands, sound or not.
inline Files kept_files_in(const std::string& directory) {
  Files kept;
  for (const auto& [name, bytes] : files_in_with_generation(directory)) {
    if (name.ends_with(".kitprune-prev")) kept[name] = bytes;
  }
  return kept;
}

// The files left beside the sets that are neither set files nor a sound generation.
inline std::vector<std::string> leftovers_in(const std::string& directory) {
  std::vector<std::string> left;
  for (const auto& [name, bytes] : files_in(directory)) {
    const std::string extension = fs::path(name).extension().string();
    if (name[0] == '.' || extension.size() != 4 || extension.rfind(".b0", 0) != 0) {
      if (name != "d.set") left.push_back(name);
    }
  }
  return left;
}

// The generation's kept files by the extension of the member (".b01" ...).
inline Files kept_members(const std::string& directory, const std::string& base) {
  Files members;
  for (const auto& [name, bytes] : generation_in(directory)) {
    const std::string start = "." + base + ".";
    if (name.rfind(start, 0) != 0 || name == "." + base + ".kitprune-prev") continue;
    members[name.substr(start.size() - 1, 4)] = bytes;
  }
  return members;
}

inline GenerationDescription description_in(const std::string& directory, const std::string& base) {
  GenerationDescription d;
  const Files kept = generation_in(directory);
  const auto it = kept.find("." + base + ".kitprune-prev");
  EXPECT_TRUE(it != kept.end()) << "no sound generation of " << base;
  if (it != kept.end()) {
    const Status parsed = parse_generation(it->second, &d);
    EXPECT_TRUE(parsed.ok()) << parsed.reason();
  }
  return d;
}

inline void place_set(const std::string& directory, const std::string& base,
                      const std::string& description) {
  place(directory, set_files(base, description));
}

}  // namespace kitprune::testing::undo_runs

#endif  // KITPRUNE_TOOLS_TESTS_UNDO_RUNS_H_
