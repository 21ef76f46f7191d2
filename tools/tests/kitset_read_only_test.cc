// The verbs that only read a set (check, dump, diff, plan, undo --show) make, remove and
// leave no name in the current directory, whoever runs them and wherever that is, and check
// says the same of a set whoever may read it: a kept generation is judged against the set's
// owner, not against the user who looks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kOther = 65534;

// Each name of a directory with what tells one file from another of that name.
using Listing = std::map<std::string, std::tuple<std::uint64_t, std::int64_t, long long>>;

Listing listing(const std::string& directory) {
  Listing names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    names[entry.path().filename().string()] = {st.st_ino, st.st_size,
                                               static_cast<long long>(st.st_mtim.tv_nsec)};
  }
  return names;
}

// kitset as root, or as the other user (no write right where it runs).
Outcome kitset(const std::vector<std::string>& words, const std::string& directory, bool other) {
  Invocation run;
  run.program = KITSET_BINARY;
  run.words = words;
  if (other) {
    run.program = "/usr/bin/setpriv";
    run.words = {"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                 "--clear-groups", KITSET_BINARY};
    run.words.insert(run.words.end(), words.begin(), words.end());
  }
  return run_in_directory(run, directory);
}

// Root's set (files 0644, in a directory 0755) after an in-place removal, which keeps a
// generation, and a directory to run in with scratch names of a run's in it.
class ReadOnlyVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_dir_ = make_directory();
    here_ = make_directory();
    ASSERT_FALSE(set_dir_.empty() || here_.empty());
    chmod(set_dir_.c_str(), 0755);
    chmod(here_.c_str(), 0755);
    Invocation build;
    build.program = KITSET_BINARY;
    build.words = {"build", DEMO_DESCRIPTION, "qv3"};
    ASSERT_EQ(run_in_directory(build, set_dir_).status, 0);
    Invocation run;
    run.words = {"qv3", "qv3", "EDITOR"};
    ASSERT_EQ(run_in_directory(run, set_dir_).status, 0);
    ASSERT_TRUE(fs::exists(set_dir_ + "/.qv3.kitprune-prev"));
    base_ = set_dir_ + "/qv3";
  }
  void TearDown() override {
    remove_run_directory(set_dir_);
    remove_run_directory(here_);
  }
  // Scratch names such as a killed run leaves, of the user who runs next.
  void place_scratch_names(bool other) {
    place(here_, {{"FOR032", "mine"}, {"FOR040", "mine too"}});
    for (const char* name : {"FOR032", "FOR040"}) {
      const std::string path = here_ + "/" + name;
      chmod(path.c_str(), 0600);
      ASSERT_EQ(chown(path.c_str(), other ? kOther : 0, other ? kOther : 0), 0);
    }
  }
  std::string set_dir_, here_, base_;
};

TEST_F(ReadOnlyVerbsTest, LeaveTheCurrentDirectoryAsItWas) {
  const std::vector<std::vector<std::string>> verbs = {
      {"check", base_},       {"check", "--json", base_}, {"dump", base_},
      {"diff", base_, base_}, {"plan", base_, "MAILER"},  {"undo", "--show", base_}};
  for (const bool other : {false, true}) {
    place_scratch_names(other);
    for (const std::vector<std::string>& words : verbs) {
      const Listing here = listing(here_), set = listing(set_dir_);
      const Outcome run = kitset(words, here_, other);
      // A plan may foretell a run that fails (status 2): the other user may not write the set.
      EXPECT_LE(run.status, words[0] == "plan" ? 2 : 1)
          << words[0] << (other ? " as the other user: " : ": ") << run.errors;
      EXPECT_EQ(listing(here_), here) << words[0] << (other ? " as the other user" : "");
      EXPECT_EQ(listing(set_dir_), set) << words[0] << (other ? " as the other user" : "");
    }
  }
}

// Run in the set's own directory, as a user at her set types them, the verbs that only read
// make, remove and rename no name there, not even for a moment (the lock file included):
// every call that could is traced. Only the plan's private folder under TMPDIR is written.
TEST_F(ReadOnlyVerbsTest, TouchNoNameInTheSetsDirectoryEvenForAMoment) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::string tmp = make_directory();
  const std::vector<std::vector<std::string>> verbs = {{"check", "qv3"},
                                                       {"dump", "qv3"},
                                                       {"diff", "qv3", "qv3"},
                                                       {"plan", "qv3", "MAILER"},
                                                       {"undo", "--show", "qv3"}};
  for (const std::vector<std::string>& words : verbs) {
    const std::string log = tmp + "/trace";
    Invocation run;
    run.program = "/usr/bin/strace";
    run.words = {"-f",
                 "-qq",
                 "-o",
                 log,
                 "-e",
                 "trace=open,openat,creat,unlink,unlinkat,rename,renameat,renameat2,mkdir,"
                 "mkdirat,link,linkat,symlink,symlinkat",
                 KITSET_BINARY};
    run.words.insert(run.words.end(), words.begin(), words.end());
    run.environment["TMPDIR"] = tmp;
    const Outcome outcome = run_in_directory(run, set_dir_);
    EXPECT_LE(outcome.status, 1) << words[0] << ": " << outcome.errors;
    std::istringstream lines(read_whole(log));
    std::string line;
    while (std::getline(lines, line)) {
      const bool opens = line.find("open") != std::string::npos;
      if (opens && line.find("O_CREAT") == std::string::npos) continue;
      if (line.find(tmp) != std::string::npos) continue;  // the plan's own folder
      ADD_FAILURE() << words[0] << " changes a name: " << line;
    }
    fs::remove(log);
  }
  fs::remove_all(tmp);
}

TEST_F(ReadOnlyVerbsTest, CheckSaysTheSameWhoeverLooks) {
  const Outcome by_root = kitset({"check", base_}, here_, false);
  const Outcome by_other = kitset({"check", base_}, here_, true);
  EXPECT_EQ(by_root.status, 0) << by_root.output;
  EXPECT_EQ(by_other.status, by_root.status) << by_other.output;
  // The other user may not read the generation's private description, and is told so.
  const std::string unread = "note: kept generation not looked into: " + set_dir_ +
                             "/.qv3.kitprune-prev is private to the owner of the set, user 0\n";
  std::string other_output = by_other.output;
  const std::size_t at = other_output.find(unread);
  ASSERT_NE(at, std::string::npos) << other_output;
  other_output.erase(at, unread.size());
  EXPECT_EQ(other_output, by_root.output);
  EXPECT_EQ(by_other.errors, "");
  // A file of another user than the set's owner at a generation name: for every reader the
  // same finding, the other user's own file included.
  place(set_dir_, {{".qv3.b04.kitprune-prev", "not named"}});
  ASSERT_EQ(chown((set_dir_ + "/.qv3.b04.kitprune-prev").c_str(), kOther, kOther), 0);
  const Outcome foreign_root = kitset({"check", base_}, here_, false);
  const Outcome foreign_other = kitset({"check", base_}, here_, true);
  EXPECT_EQ(foreign_root.status, 1);
  EXPECT_NE(foreign_root.output.find("kept generation of another user, not used: "),
            std::string::npos)
      << foreign_root.output;
  EXPECT_EQ(foreign_other.status, 1);
  EXPECT_EQ(foreign_other.output, foreign_root.output);
}

}  // namespace
}  // namespace kitprune::testing
