// Many runs on one set at once: whatever the order of their calls, the set ends as the runs
// that ended with status 0 would have left it one after the other, and a refused run changes
// nothing. Real processes race on one set reached by several spellings of its path; chosen
// interleavings stop runs at the calls where a lock can go wrong; and a lock file that
// another user could remove is not trusted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// The i-th of a round's in-place runs, started: it removes application i + 1 of the set in
// `directory`, working from a directory of its own there.
Racer start_in_place_racer(const std::string& directory, int i) {
  Racer r;
  r.app = application(i + 1);
  r.directory = directory + "/w" + std::to_string(i);
  fs::create_directory(r.directory);
  r.words = {"../qv3", "../qv3", r.app};
  r.process = std::make_unique<Background>(default_program(), r.words, r.directory);
  return r;
}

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

// In a directory with the sticky bit another user makes and removes a lock file of hers at
// the set's lock name as fast as she can, while root's runs race on the set in place: the
// takeovers, each an exchange with her file at some instant, never let two runs in at once
// (the set is the original less exactly the removals that ended with 0), and never leave a
// file of root's at a name of hers or a file of hers in the set.
TEST(StickyDirectoryTest, TakeoversRacingHerLockFileLoseNoRemoval) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kHer = 4242;
  const char* configured = std::getenv("KITPRUNE_STRESS_ROUNDS");
  const int rounds = configured != nullptr ? std::max(1, std::atoi(configured) / 10) : 30;
  const std::string description = stress_set();
  const Files original = set_files("qv3", description);
  int done = 0, taken_over = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string directory = make_directory();
    place(directory, original);
    ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
    Background her("/bin/sh",
                   {"-c", "while :; do : >.qv3.kitprune-lock; rm -f .qv3.kitprune-lock; done"},
                   directory, {}, kHer);
    std::vector<Racer> racers(8);
    Names removed;
    for (std::size_t i = 0; i < racers.size(); ++i) {
      racers[i] = start_in_place_racer(directory, static_cast<int>(i));
    }
    for (Racer& r : racers) {
      r.status = r.process->go_on_and_wait();
      r.output = r.process->output();
      EXPECT_TRUE(r.status == 0 || r.status == 255) << r.app << ": " << r.output;
      if (r.status == 0) removed.insert(r.app);
      taken_over += r.output.find("was held by no run") != std::string::npos;
    }
    kill(her.pid(), SIGKILL);
    her.go_on_and_wait();
    done += static_cast<int>(removed.size());
    EXPECT_EQ(set_in(directory, "qv3"), reference(description, removed, true))
        << "removed " << names_text(removed);
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      struct stat st {};
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(name.find("-take-"), std::string::npos) << name;
      if (name.rfind("qv3.", 0) == 0) {
        EXPECT_EQ(st.st_uid, 0u) << name;
      }
    }
    fs::remove_all(directory);
  }
  // The race happened: runs got through, some of them past a lock file of hers.
  EXPECT_GT(done, 0);
  EXPECT_GT(taken_over, 0);
  std::cout << rounds << " rounds: " << done << " removals, " << taken_over << " takeovers\n";
}

// In-place runs and kitset undo at once on one set that has a generation: each undo puts
// back the set as it was before the last replacement (naming its run), or, after an undo,
// as it was after it. In the serial order the undos name, an application is missing from
// the set exactly when a successful run removed it and its run was undone as often as
// redone (undo and redo of one run alternate, undo first); the generation stays sound, and a
// refused undo or run changed nothing and names the holder.
TEST(ConcurrentRunsTest, UndoAmongTheRunsEndsAsSomeSerialOrder) {
  const char* configured = std::getenv("KITPRUNE_STRESS_ROUNDS");
  const int rounds = configured != nullptr ? std::atoi(configured) / 5 + 1 : 60;
  const std::string description = stress_set();
  const Files original = set_files("qv3", description);
  int undone = 0, refused = 0, failed_rounds = 0;
  for (int round = 0; round < rounds && failed_rounds < 3; ++round) {
    const std::string directory = make_directory();
    ASSERT_FALSE(directory.empty());
    place(directory, original);
    // A generation stands before the race: that of a run that removed the last application.
    Invocation first;
    first.words = {"qv3", "qv3", application(kApplications)};
    ASSERT_EQ(run_in_directory(first, directory).status, 0);
    std::vector<Racer> racers(8);
    std::vector<std::unique_ptr<Background>> undos;
    for (std::size_t i = 0; i < racers.size(); ++i) {
      racers[i] = start_in_place_racer(directory, static_cast<int>(i));
      if (i % 3 == 1) {
        undos.push_back(std::make_unique<Background>(
            KITSET_BINARY, std::vector<std::string>{"undo", "qv3"}, directory));
      }
    }
    std::string wrong;
    Names succeeded = {application(kApplications)};
    for (Racer& r : racers) {
      r.status = r.process->go_on_and_wait();
      r.output = r.process->output();
      if (r.status == 0) succeeded.insert(r.app);
      if (r.status != 0 &&
          (r.status != 255 || r.output.find("another run holds the set") == std::string::npos)) {
        wrong += r.app + ": status " + std::to_string(r.status) + ": " + r.output + "\n";
      }
    }
    std::map<std::string, int> undone_of, redone_of;  // by the application of the run named
    for (auto& u : undos) {
      const int status = u->go_on_and_wait();
      const std::string output = u->output();
      if (status == 0) {
        ++undone;
        const std::size_t at = output.find(" as it was ");
        if (output.rfind("restored qv3", 0) != 0 || at == std::string::npos) {
          wrong += "undo: " + output + "\n";
        }
        for (const std::string& app : succeeded) {
          if (output.find(" " + app + " (") == std::string::npos) continue;
          ++(output.compare(at, 16, " as it was after") == 0 ? redone_of : undone_of)[app];
        }
      } else {
        ++refused;
        if (status != 2 || output.find("another run holds the set") == std::string::npos) {
          wrong += "undo: status " + std::to_string(status) + ": " + output + "\n";
        }
      }
    }
    const Names left = applications_in(set_in(directory, "qv3")[".b01"]);
    Names removed;
    for (int i = 1; i <= kApplications; ++i) {
      if (!left.count(application(i))) removed.insert(application(i));
    }
    Names expected;  // removed by a successful run that stands undone as often as redone
    for (const std::string& app : succeeded) {
      const int balance = undone_of[app] - redone_of[app];
      if (balance != 0 && balance != 1) wrong += app + ": undone and redone out of turn\n";
      if (balance == 0) expected.insert(app);
    }
    if (removed != expected) {
      wrong += "the set lacks " + names_text(removed) + " after the runs that removed " +
               names_text(succeeded) + "; expected " + names_text(expected) + "\n";
    } else if (set_in(directory, "qv3") != reference(description, removed, true)) {
      wrong += "the set is not the original less " + names_text(removed) + "\n";
    }
    if (generation_in(directory).empty()) wrong += "no sound generation stands\n";
    for (const auto& [name, bytes] : files_in(directory)) {
      if (name[0] == '.') wrong += "left behind: " + name + "\n";
    }
    if (!wrong.empty()) {
      ++failed_rounds;
      ADD_FAILURE() << "round " << round << ":\n" << wrong;
    } else {
      fs::remove_all(directory);
    }
  }
  // The races happened: undos got through, and some met a run that held the set.
  EXPECT_GT(undone, 0);
  EXPECT_GT(refused, 0);
  std::cout << rounds << " rounds with undo: " << undone << " undone, " << refused
            << " undos refused\n";
}

// A run in a chosen interleaving: started stopped at chosen calls, then moved on step by
// step by the script.
struct Step {
  enum Kind { start, go_on_until_stopped, finish, run, released, no_lock_file } kind;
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

// Waits until no process holds a lock on the lock file that the stopped run `pid` has open:
// the lock of a run that ended can outlive its process for a moment, while another process
// holds the ended run's open file (a look into /proc/PID/fd, as a refused run's search for
// the holder makes, takes one). False after some seconds, or where the run has no lock file
// open.
bool lock_file_released(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    std::error_code e;
    if (fs::read_symlink(entry.path(), e).string().find(".qv3.kitprune-lock") ==
        std::string::npos) {
      continue;
    }
    const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = false;
    for (int tries = 0; tries < 5000 && !free; ++tries) {
      free = flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (!free) usleep(1000);
    }
    // Unlocked before the close: a look at this descriptor must not keep the lock on.
    if (free) flock(fd, LOCK_UN);
    close(fd);
    return free;
  }
  return false;
}

// The inode of the lock file that the run `pid` has open; 0 when it has none open.
std::uint64_t lock_file_inode_of(pid_t pid) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code e;
    if (fs::read_symlink(entry.path(), e).string().find(".qv3.kitprune-lock") ==
        std::string::npos) {
      continue;
    }
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0) return st.st_ino;
  }
  return 0;
}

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
      case Step::released:
        // The ended holder's lock is gone, not only its process: the stopped run that opened
        // its lock file may lock it now.
        ASSERT_TRUE(lock_file_released(runs[step.who]->pid()))
            << "the lock file that " << step.who << " opened is still locked";
        break;
      case Step::no_lock_file: {
        // The ended holder took its name away, and the stopped run has not looked yet: no
        // lock file stands. Where one does, say whose it is.
        struct stat st;
        const std::string lock = directory + "/.qv3.kitprune-lock";
        ASSERT_NE(lstat(lock.c_str(), &st), 0)
            << lock << " stands (inode " << st.st_ino << "); " << step.who
            << "'s lock file is inode " << lock_file_inode_of(runs[step.who]->pid());
        break;
      }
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
                      {Step::released, 'A', {}, {}, -1},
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
                      {Step::released, 'A', {}, {}, -1},
                      {Step::go_on_until_stopped, 'A', {}, {}, -1},
                      {Step::no_lock_file, 'A', {}, {}, -1},
                      {Step::start, 'C', "VIEWER", "exchange:1", -1},
                      {Step::finish, 'A', {}, {}, 255},
                      {Step::finish, 'C', {}, {}, 0}}}),
    [](const ::testing::TestParamInfo<Interleaving>& info) { return info.param.name; });

std::uint64_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether some process holds a flock on the file (an exclusive one cannot be had at once).
bool flock_held(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// In a directory with the sticky bit, a lock file of another user cannot keep runs out: she
// could remove it while a run holds it. Where no run holds it, root takes it over (removes it
// and makes its own) and says so; a run that could not make the file its own is refused.
// In a directory without the sticky bit (where others may replace the set itself) it is
// taken as it is, and so is root's.
TEST(StickyDirectoryTest, LockFileOfAnotherUserIsTakenOverOnlyByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  enum class Then { taken_over, used, refused };
  struct Case {
    const char* what;
    mode_t directory_mode;
    int directory_owner;
    int lock_owner;
    int runner;  // 0: root
    Then then;
  };
  const Case cases[] = {
      {"another user's, sticky, root runs", 01777, 0, 4242, 0, Then::taken_over},
      {"root's, sticky", 01777, 0, 0, 0, Then::used},
      {"another user's, not sticky", 0777, 0, 4242, 0, Then::used},
      {"another user's, sticky, a third user runs", 01777, 0, 4242, 4343, Then::refused},
      // The directory's owner could remove the file only by its name, which its owner may
      // meanwhile give to another run's new lock file: she is refused too.
      {"another user's, in the runner's sticky directory", 01777, 4343, 4242, 4343, Then::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = make_directory();
    const Files before = set_files("qv3", kSmallSet);
    place(directory, before);
    if (c.runner != 0) {
      for (const auto& [name, bytes] : before) {
        ASSERT_EQ(chown((directory + "/" + name).c_str(), c.runner, c.runner), 0);
      }
    }
    ASSERT_EQ(chown(directory.c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(chmod(directory.c_str(), c.directory_mode), 0);
    const std::string lock = directory + "/.qv3.kitprune-lock";
    ASSERT_EQ(run_as(c.lock_owner, {"touch", ".qv3.kitprune-lock"}, directory), 0);
    const std::uint64_t planted = inode_of(lock);
    Background run(default_program(), {"qv3", "qv3", "EDITOR"}, directory, {},
                   c.runner == 0 ? -1 : c.runner);
    const int status = run.go_on_and_wait();
    const std::string said = run.output();
    const bool noted =
        said.find("the lock file of user 4242 was held by no run") != std::string::npos;
    if (c.then == Then::refused) {
      EXPECT_EQ(status, 255);
      EXPECT_NE(said.find("Someone is using output binary files\r\n1\r\n"), std::string::npos)
          << said;
      EXPECT_NE(said.find("belongs to user 4242"), std::string::npos) << said;
      EXPECT_EQ(inode_of(lock), planted);
      Files expected = before;
      expected[".qv3.kitprune-lock"] = "";
      EXPECT_EQ(files_in(directory), expected);
    } else {
      EXPECT_EQ(status, 0) << said;
      EXPECT_EQ(noted, c.then == Then::taken_over) << said;
      EXPECT_EQ(set_in(directory, "qv3"), reference(kSmallSet, {"EDITOR"}, true));
      // The last holder removed the lock file.
      EXPECT_EQ(inode_of(lock), 0u);
    }
    fs::remove_all(directory);
  }
}

// Root's takeover of her dead lock file stops after its look at the file, holding it; she
// removes it, and another run makes its own lock file there and goes into its commit. The
// takeover, going on, must not take that run's lock away: its exchange brings out a file
// that is not hers, puts it back, and the takeover meets the run's lock, refused; so is a
// third run. Only the run in its commit removes anything.
TEST(StickyDirectoryTest, ATakeoverNeverTakesAwayALockThatReplacedHerFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Also where the exchange that puts the run's lock back fails (an I/O error): a plain
  // rename puts it back instead.
  for (const bool back_fails : {false, true}) {
    SCOPED_TRACE(back_fails ? "the exchange back fails" : "the exchange back works");
    const std::string directory = make_directory();
    ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
    place(directory, set_files("qv3", kSmallSet));
    const std::string lock = directory + "/.qv3.kitprune-lock";
    ASSERT_EQ(run_as(4242, {"touch", ".qv3.kitprune-lock"}, directory), 0);
    for (const char* who : {"A", "B", "C"}) fs::create_directory(directory + "/" + who);
    // The takeover's first file made is its own lock file at the private name.
    std::map<std::string, std::string> env = {{"KITPRUNE_STOP_AT", "create_new:1"}};
    if (back_fails) {
      env.insert({{"KITPRUNE_FAIL_OPERATION", "exchange"},
                  {"KITPRUNE_FAIL_CALL", "2"},
                  {"KITPRUNE_FAIL_ERRNO", "EIO"}});
    }
    Background a(fault_runner(), {"../qv3", "../qv3", "EDITOR"}, directory + "/A", env);
    ASSERT_TRUE(a.wait_until_stopped()) << a.output();
    ASSERT_TRUE(flock_held(lock)) << "the takeover holds her file";
    ASSERT_EQ(run_as(4242, {"rm", ".qv3.kitprune-lock"}, directory), 0);
    Background b(fault_runner(), {"../qv3", "../qv3", "MAILER"}, directory + "/B",
                 {{"KITPRUNE_STOP_AT", "exchange:1"}});
    ASSERT_TRUE(b.wait_until_stopped()) << b.output();
    const std::uint64_t held = inode_of(lock);
    ASSERT_NE(held, 0u);
    EXPECT_EQ(a.go_on_and_wait(), 255) << a.output();
    EXPECT_NE(a.output().find("another run holds the set"), std::string::npos) << a.output();
    EXPECT_EQ(inode_of(lock), held) << "the run's lock file lost its name";
    Invocation third;
    third.words = {"../qv3", "../qv3", "VIEWER"};
    const Outcome c = run_in_directory(third, directory + "/C");
    EXPECT_EQ(c.status, 255) << c.output << c.errors;
    EXPECT_EQ(b.go_on_and_wait(), 0) << b.output();
    EXPECT_EQ(set_in(directory, "qv3"), reference(kSmallSet, {"MAILER"}, true));
    for (const auto& entry : fs::directory_iterator(directory)) {
      EXPECT_EQ(entry.path().filename().string().find("-take-"), std::string::npos) << entry.path();
    }
    fs::remove_all(directory);
  }
}

// Another user only reads root's set in a directory with the sticky bit, and her run is
// killed: her lock file stays behind. Root's next run, and kitset recover, take it over, say
// so, and go on; while her reader lives, its lock still refuses them, naming the set held.
TEST(StickyDirectoryTest, DeadReadersLockFileDoesNotLockRootOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kReader = 4242;
  const std::string shared = make_directory();
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  place(shared, set_files("qv3", kSmallSet));
  const std::string mine = shared + "/mine";
  fs::create_directory(mine);
  ASSERT_EQ(chown(mine.c_str(), kReader, kReader), 0);
  const std::string lock = shared + "/.qv3.kitprune-lock";
  struct Next {
    const char* what;
    std::string program;
    std::vector<std::string> words;
    int refused_status;
    int taken_status;
  };
  const Next nexts[] = {{"kitset recover", KITSET_BINARY, {"recover", "qv3"}, 2, 1},
                        {"an in-place run", default_program(), {"qv3", "qv3", "EDITOR"}, 255, 0}};
  for (const Next& next : nexts) {
    SCOPED_TRACE(next.what);
    // Her reader, stopped at its look for leftovers of the principal set: it holds the lock.
    Background reader(fault_runner(), {"../qv3", "out", "EDITOR"}, mine,
                      {{"KITPRUNE_STOP_AT", "list_directory_of:2"}}, kReader);
    ASSERT_TRUE(reader.wait_until_stopped()) << reader.output();
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, static_cast<uid_t>(kReader));
    ASSERT_TRUE(flock_held(lock));
    Invocation invocation;
    invocation.program = next.program;
    invocation.words = next.words;
    const Outcome refused = run_in_directory(invocation, shared);
    EXPECT_EQ(refused.status, next.refused_status) << refused.output << refused.errors;
    EXPECT_NE(refused.errors.find("qv3: another run holds the set"), std::string::npos)
        << refused.errors;
    EXPECT_EQ(inode_of(lock), st.st_ino);

    kill(reader.pid(), SIGKILL);
    reader.go_on_and_wait();
    ASSERT_EQ(inode_of(lock), st.st_ino) << "the killed reader's lock file is gone";
    const Outcome taken = run_in_directory(invocation, shared);
    // kitset recover finds nothing to complete once it holds the lock (status 1).
    EXPECT_EQ(taken.status, next.taken_status) << taken.output << taken.errors;
    EXPECT_NE(taken.errors.find(".qv3.kitprune-lock: the lock file of user 4242 was held by no "
                                "run; it was removed, and this run made its own"),
              std::string::npos)
        << taken.errors;
    EXPECT_EQ(inode_of(lock), 0u);
  }
  EXPECT_EQ(set_in(shared, "qv3"), reference(kSmallSet, {"EDITOR"}, true));
  fs::remove_all(shared);
}

}  // namespace
}  // namespace kitprune::testing
