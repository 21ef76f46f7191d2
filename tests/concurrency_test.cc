// Many runs on one set at once: whatever the order of their calls, the set ends as the runs
// that ended with status 0 would have left it one after the other, and a refused run changes
// nothing. Real processes race on one set reached by several spellings of its path; chosen
// interleavings stop runs at the calls where a lock can go wrong; and a lock file that
// another user could remove is not trusted.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

constexpr int kApplications = 12;

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string application(int i) { return "APP" + two_digits(i); }

// Twelve applications with two commands each, and a command and a menu of no application.
std::string stress_set() {
  std::string description;
  for (int i = 1; i <= kApplications; ++i) {
    description += "app " + std::to_string(i) + " " + application(i) + " Application " +
                   std::to_string(i) + "\n";
  }
  for (int i = 1; i <= kApplications; ++i) {
    description += "cmd C" + two_digits(i) + "A 25 " + std::to_string(i) + "\n";
    description += "cmd C" + two_digits(i) + "B 26 " + std::to_string(i) + "\n";
  }
  return description + "cmd SAVE 1\nmenu FILE File\nb04 LOGIC\nb06 TABLE\n";
}

// The files a run that removes `names` writes: the set qv3 in place, or the set "out".
Files reference(const std::string& description, const Names& names, bool in_place) {
  const Files files = result_of_removing(
      description, std::vector<std::string>(names.begin(), names.end()), in_place);
  EXPECT_FALSE(files.empty()) << "no reference run for " << names.size() << " names";
  return files;
}

// The applications that a ".b01" file lists (names in columns 7-26 of "#1" records).
Names applications_in(const std::string& b01) {
  Names names;
  for (std::size_t at = 0; at + 82 <= b01.size(); at += 82) {
    if (b01.compare(at, 2, "#1") != 0) continue;
    std::string name = b01.substr(at + 6, 20);
    name.erase(name.find_last_not_of(' ') + 1);
    names.insert(name);
  }
  return names;
}

std::string names_text(const Names& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return "{" + text + "}";
}

// One run of a round: its words, the application it removes, and how it ended.
struct Racer {
  std::vector<std::string> words;
  std::string app;
  bool in_place = true;
  std::string output_base;  // of a new-base run, relative to the set's directory
  std::string directory;
  std::unique_ptr<Background> process;
  int status = -1;
  std::string output;
};

// Judges one round: the set is the original less exactly the in-place removals of the runs
// that ended with 0; each new-base run that ended with 0 wrote the set it read less its own
// application, and what those runs read can be put in one order with the in-place ones; a
// refused run wrote nothing; nothing is left behind. Gives what went wrong, or "".
std::string judge_round(const std::string& description, const std::string& directory,
                        std::vector<Racer>& racers) {
  std::string wrong;
  Names removed_in_place;
  for (Racer& r : racers) {
    if (r.status != 0 && r.status != 255) {
      wrong += r.app + ": status " + std::to_string(r.status) + ": " + r.output + "\n";
    }
    if (r.status == 255 && r.output.find("Someone is using") == std::string::npos) {
      wrong += r.app + ": refused without the in-use message: " + r.output + "\n";
    }
    if (r.status == 255 && r.output.find("another run holds the set") == std::string::npos) {
      wrong += r.app + ": refused without a reason naming the holder: " + r.output + "\n";
    }
    if (r.status == 0 && r.in_place) removed_in_place.insert(r.app);
  }
  if (set_in(directory, "qv3") != reference(description, removed_in_place, true)) {
    wrong += "the set is not the original less " + names_text(removed_in_place) + "; it lists " +
             names_text(applications_in(set_in(directory, "qv3")[".b01"])) + "\n";
  }
  std::vector<Names> seen;  // what each successful new-base run read removed already
  for (Racer& r : racers) {
    if (r.in_place) continue;
    const Files written = set_in(directory, r.output_base);
    if (r.status != 0) {
      if (!written.empty()) wrong += r.app + ": refused, but wrote " + r.output_base + "\n";
      continue;
    }
    Names all;
    for (int i = 1; i <= kApplications; ++i) all.insert(application(i));
    Names gone;
    const Names left = applications_in(written.count(".b01") ? written.at(".b01") : "");
    std::set_difference(all.begin(), all.end(), left.begin(), left.end(),
                        std::inserter(gone, gone.end()));
    Names before = gone;
    before.erase(r.app);
    if (!gone.count(r.app) || !std::includes(removed_in_place.begin(), removed_in_place.end(),
                                             before.begin(), before.end())) {
      wrong += r.app + ": wrote a set without " + names_text(gone) + "\n";
    } else if (written != reference(description, gone, false)) {
      wrong += r.app + ": its set is not the original less " + names_text(gone) + "\n";
    }
    seen.push_back(before);
  }
  std::sort(seen.begin(), seen.end(),
            [](const Names& a, const Names& b) { return a.size() < b.size(); });
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (!std::includes(seen[i].begin(), seen[i].end(), seen[i - 1].begin(), seen[i - 1].end())) {
      wrong += "two new-base runs read sets that no order of the runs gives: " +
               names_text(seen[i - 1]) + " and " + names_text(seen[i]) + "\n";
    }
  }
  for (const auto& [name, bytes] : files_in(directory)) {
    if (name[0] == '.') wrong += "left behind: " + name + "\n";
  }
  for (Racer& r : racers) {
    for (const auto& [name, bytes] : files_in(r.directory)) {
      wrong += "left behind in " + r.directory + ": " + name + "\n";
    }
  }
  return wrong;
}

// As root in a mount namespace of this test's own: a second name for a directory, by a
// bind mount, so that two runs reach one set through two mount points.
bool bind_mount(const std::string& from, const std::string& to) {
  static const bool own_namespace = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!own_namespace) return false;
  fs::create_directory(to);
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Twelve real runs at once, in place and into new base names, on one set reached by
// relative, absolute, "../" , symbolic-link and bind-mounted paths, round after round.
TEST(ConcurrentRunsTest, EveryRoundEqualsTheSerialRunsThatSucceeded) {
  const char* configured = std::getenv("KITPRUNE_STRESS_ROUNDS");
  const int rounds = configured != nullptr ? std::atoi(configured) : 300;
  const std::string description = stress_set();
  const Files original = set_files("qv3", description);
  int refused = 0, in_place_done = 0, new_base_done = 0, failed_rounds = 0;
  for (int round = 0; round < rounds && failed_rounds < 3; ++round) {
    const std::string directory = make_directory();
    ASSERT_FALSE(directory.empty());
    place(directory, original);
    fs::create_directory_symlink(directory, directory + "/link");
    std::vector<std::string> spellings = {"../", directory + "/",
                                          "../../" + fs::path(directory).filename().string() + "/",
                                          directory + "/link/", "./../"};
    const std::string mounted = directory + "-bound";
    const bool bound = bind_mount(directory, mounted);
    if (bound) spellings.push_back(mounted + "/");
    std::vector<Racer> racers(kApplications);
    for (int i = 0; i < kApplications; ++i) {
      Racer& r = racers[static_cast<std::size_t>(i)];
      r.app = application(i + 1);
      r.in_place = i % 4 != 3;
      r.directory = directory + "/w" + std::to_string(i);
      fs::create_directory(r.directory);
      const std::string& here = spellings[static_cast<std::size_t>(i) % spellings.size()];
      const std::string& there = spellings[static_cast<std::size_t>(i + round) % spellings.size()];
      r.output_base = "out" + std::to_string(i);
      r.words = {here + "qv3", r.in_place ? there + "qv3" : there + r.output_base, r.app};
    }
    for (Racer& r : racers) {
      r.process = std::make_unique<Background>(default_program(), r.words, r.directory);
    }
    for (Racer& r : racers) {
      r.status = r.process->go_on_and_wait();
      r.output = r.process->output();
      refused += r.status == 255;
      in_place_done += r.status == 0 && r.in_place;
      new_base_done += r.status == 0 && !r.in_place;
    }
    const std::string wrong = judge_round(description, directory, racers);
    if (!wrong.empty()) {
      ++failed_rounds;
      ADD_FAILURE() << "round " << round << ":\n" << wrong;
    }
    if (bound) umount(mounted.c_str());
    fs::remove_all(mounted);
    if (wrong.empty()) fs::remove_all(directory);
  }
  // The races must have happened: some runs were refused and some got through.
  EXPECT_GT(refused, 0);
  EXPECT_GT(in_place_done, 0);
  EXPECT_GT(new_base_done, 0);
  std::cout << rounds << " rounds: " << in_place_done << " in-place and " << new_base_done
            << " new-base removals, " << refused << " runs refused\n";
}

// A run in a chosen interleaving: started stopped at chosen calls, then moved on step by
// step by the script.
struct Step {
  enum Kind { start, go_on_until_stopped, finish, run } kind;
  char who;
  std::string app;    // for start and run
  std::string stops;  // KITPRUNE_STOP_AT for start
  int status = -1;    // for finish and run: the exit status it must end with
};

struct Interleaving {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Interleaving& i, std::ostream* os) { *os << i.name; }

// Each run works from a directory of its own in the set's directory, reaching the set as
// "../qv3", in place.
class InterleavingTest : public ::testing::TestWithParam<Interleaving> {};

const std::string kSmallSet =
    "app 7 EDITOR The editor\napp 12 MAILER The mailer\napp 9 VIEWER The viewer\n"
    "cmd EDIT 25 7\ncmd MAIL 26 12\ncmd VIEW 25 9\ncmd SAVE 1\nmenu FILE File\n"
    "b04 LOGIC\nb06 TABLE\n";

// The call just after the set lock is taken, where the lock file's name is looked at again
// (the calls before it are the same however the set is spelled).
std::string after_the_lock() {
  const std::vector<std::string> calls = calls_of_a_clean_run({"qv3", "qv3", "EDITOR"}, kSmallSet);
  const int lock = call_number(calls, "lock_exclusive", 1);
  EXPECT_GT(lock, 0) << "no lock in a clean run";
  EXPECT_EQ(calls.at(static_cast<std::size_t>(lock)).rfind("stat_path ", 0), 0u)
      << "the call after the lock is no look at the name";
  return std::to_string(lock + 1);
}

TEST_P(InterleavingTest, EndsAsTheRunsThatSucceededWouldOneAfterTheOther) {
  const std::string directory = make_directory();
  place(directory, set_files("qv3", kSmallSet));
  std::map<char, std::unique_ptr<Background>> runs;
  Names removed;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(std::string(1, step.who) + " " + step.app);
    const std::string here = directory + "/" + std::string(1, step.who);
    fs::create_directory(here);
    const std::vector<std::string> words = {"../qv3", "../qv3", step.app};
    switch (step.kind) {
      case Step::start: {
        std::string stops = step.stops;
        if (const std::size_t at = stops.find("LOCKED"); at != std::string::npos) {
          stops.replace(at, 6, after_the_lock());
        }
        runs[step.who] = std::make_unique<Background>(
            fault_runner(), words, here,
            std::map<std::string, std::string>{{"KITPRUNE_STOP_AT", stops}});
        ASSERT_TRUE(runs[step.who]->wait_until_stopped()) << runs[step.who]->output();
        break;
      }
      case Step::go_on_until_stopped:
        ASSERT_TRUE(runs[step.who]->go_on_until_stopped()) << runs[step.who]->output();
        break;
      case Step::finish: {
        const int status = runs[step.who]->go_on_and_wait();
        EXPECT_EQ(status, step.status) << runs[step.who]->output();
        break;
      }
      case Step::run: {
        Invocation invocation;
        invocation.words = words;
        const Outcome outcome = run_in_directory(invocation, here);
        EXPECT_EQ(outcome.status, step.status) << outcome.output << outcome.errors;
        if (outcome.status == 0) removed.insert(step.app);
        break;
      }
    }
    if (step.kind == Step::finish && step.status == 0) {
      for (const Step& s : GetParam().steps) {
        if (s.who == step.who && s.kind == Step::start) removed.insert(s.app);
      }
    }
  }
  EXPECT_EQ(set_in(directory, "qv3"), reference(kSmallSet, removed, true))
      << "the set is not the original less " << names_text(removed);
  for (const auto& [name, bytes] : files_in(directory)) {
    EXPECT_NE(name[0], '.') << "left behind: " << name;
  }
  fs::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, InterleavingTest,
    ::testing::Values(
        // A made the lock file; B opened it, locked it first and is in its commit. A is
        // refused and must leave the file to B, or C would make a new one and run beside B.
        Interleaving{"lost_lock_leaves_the_file",
                     {{Step::start, 'A', "EDITOR", "lock_exclusive:1", -1},
                      {Step::start, 'B', "MAILER", "exchange:1", -1},
                      {Step::finish, 'A', {}, {}, 255},
                      {Step::run, 'C', "VIEWER", "", 255},
                      {Step::finish, 'B', {}, {}, 0}}},
        // A opened B's lock file; B ended and took the name away; A's lock on the nameless
        // file keeps nobody out, so A takes a new one, and C meets it.
        Interleaving{"lock_on_a_removed_file_is_taken_again",
                     {{Step::start, 'B', "MAILER", "exchange:1", -1},
                      {Step::start, 'A', "EDITOR", "lock_exclusive:1,exchange:1", -1},
                      {Step::finish, 'B', {}, {}, 0},
                      {Step::go_on_until_stopped, 'A', {}, {}, -1},
                      {Step::run, 'C', "VIEWER", "", 255},
                      {Step::finish, 'A', {}, {}, 0}}},
        // A locked a file whose holder had ended, and stops before it looks at the name
        // again; C makes a new lock file and goes into its commit. A must see that its file
        // is gone and meet C's lock.
        Interleaving{"stopped_between_the_lock_and_the_look_at_the_name",
                     {{Step::start, 'H', "MAILER", "exchange:1", -1},
                      {Step::start, 'A', "EDITOR", "lock_exclusive:1,LOCKED", -1},
                      {Step::finish, 'H', {}, {}, 0},
                      {Step::go_on_until_stopped, 'A', {}, {}, -1},
                      {Step::start, 'C', "VIEWER", "exchange:1", -1},
                      {Step::finish, 'A', {}, {}, 255},
                      {Step::finish, 'C', {}, {}, 0}}}),
    [](const ::testing::TestParamInfo<Interleaving>& info) { return info.param.name; });

// In a directory with the sticky bit, a lock file of another user is refused: she could
// remove it while the run holds it. In one without it (where others may replace the set
// itself) it is taken, and so is root's.
TEST(StickyDirectoryTest, LockFileOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    mode_t directory_mode;
    int lock_owner;
    bool refused;
  };
  const Case cases[] = {{"another user's, sticky", 01777, 4242, true},
                        {"root's, sticky", 01777, 0, false},
                        {"another user's, not sticky", 0777, 4242, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = make_directory();
    ASSERT_EQ(chmod(directory.c_str(), c.directory_mode), 0);
    const Files before = set_files("qv3", kSmallSet);
    place(directory, before);
    ASSERT_EQ(run_as(c.lock_owner, {"touch", ".qv3.kitprune-lock"}, directory), 0);
    Invocation invocation;
    invocation.words = {"qv3", "qv3", "EDITOR"};
    const Outcome outcome = run_in_directory(invocation, directory);
    if (c.refused) {
      EXPECT_EQ(outcome.status, 255);
      EXPECT_NE(outcome.output.find("Someone is using output binary files\r\n1\r\n"),
                std::string::npos)
          << outcome.output;
      EXPECT_NE(outcome.errors.find("belongs to user 4242"), std::string::npos) << outcome.errors;
      Files expected = before;
      expected[".qv3.kitprune-lock"] = "";
      EXPECT_EQ(files_in(directory), expected);
    } else {
      EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
      EXPECT_EQ(set_in(directory, "qv3"), reference(kSmallSet, {"EDITOR"}, true));
    }
    fs::remove_all(directory);
  }
}

}  // namespace
}  // namespace kitprune::testing
