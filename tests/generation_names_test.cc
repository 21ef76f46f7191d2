// Whatever stands at a name of the kept generation (a kept file, the description, the new
// description's temporary name), put there before a run or while it commits: a directory, a
// FIFO, a symbolic link or another user's file. The run completes the set and keeps no
// generation this time, saying so in one line that names the thing; it leaves no record, and
// no later run or recovery is refused for it. The thing itself is left as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

const char kSet[] =
    "app 7 EDITOR The editor\n"
    "app 12 MAILER The mailer\n"
    "app 9 VIEWER The viewer\n"
    "cmd EDIT 25 7\ncmd EDITLINE 26 7\ncmd MAIL 25 12\ncmd SEND 26 12\ncmd VIEW 25 9\n"
    "cmd HELP 1\nmenu MAIN Main menu\nmenu FILE File menu\n"
    "b04 fourth\nb06 sixth\n";

constexpr unsigned kHer = 65534;

struct Thing {
  const char* name;
  const char* what;  // as the run's line tells it
  void (*make)(const std::string& path);
};

const Thing kThings[] = {
    {"directory", "a directory of user 0", [](const std::string& p) { fs::create_directory(p); }},
    {"fifo", "a FIFO, socket or device of user 0",
     [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    {"symbolic_link", "a symbolic link of user 0",
     [](const std::string& p) { fs::create_symlink("qv3.b04", p); }},
    {"her_file", "a file of user 65534",
     [](const std::string& p) {
       std::ofstream(p) << "hers";
       ASSERT_EQ(chown(p.c_str(), kHer, kHer), 0);
       ASSERT_EQ(chmod(p.c_str(), 0644), 0);
     }},
};

const char* const kNames[] = {".qv3.b01.kitprune-prev", ".qv3.kitprune-prev",
                              ".qv3.kitprune-prev-new"};

Outcome run_program(const std::string& directory, const std::string& program,
                    const std::vector<std::string>& words) {
  Invocation invocation;
  invocation.program = program;
  invocation.words = words;
  Outcome outcome = run_in_directory(invocation, directory);
  EXPECT_EQ(outcome.failure, "");
  return outcome;
}

// The set after EDITOR and then MAILER were removed, and after VIEWER too.
struct Expected {
  Files after_mailer;
  Files after_viewer;
};
const Expected& expected() {
  static const Expected e = [] {
    Expected result;
    const std::string d = make_directory();
    place(d, set_files("qv3", kSet));
    run_program(d, default_program(), {"qv3", "qv3", "EDITOR"});
    run_program(d, default_program(), {"qv3", "qv3", "MAILER"});
    result.after_mailer = set_in(d, "qv3");
    run_program(d, default_program(), {"qv3", "qv3", "VIEWER"});
    result.after_viewer = set_in(d, "qv3");
    remove_run_directory(d);
    return result;
  }();
  return e;
}

// A set with the generation of the EDITOR run standing; the thing goes to `name` in place of
// what stood there, which is held open meanwhile (-1 for nothing): the thing never gets its
// inode, as no one but root could give it (by removing root's file first).
int plant(const std::string& d, const std::string& name, const Thing& thing) {
  const std::string path = d + "/" + name;
  const int held = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  fs::remove(path);
  thing.make(path);
  return held;
}

// The MAILER run has been made, with the thing at `name`: the set is complete, the thing as
// it was, nothing of the run's own left, and the next run and kitset recover go on.
void expect_no_lasting_harm(const std::string& d, const std::string& name, const Thing& thing,
                            const Outcome& outcome) {
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  EXPECT_EQ(set_in(d, "qv3"), expected().after_mailer);
  // One line, naming the thing and what it is.
  EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1) << outcome.errors;
  EXPECT_NE(outcome.errors.find(name + ": the name is taken by " + thing.what), std::string::npos)
      << outcome.errors;
  EXPECT_NE(outcome.errors.find("no generation"), std::string::npos) << outcome.errors;
  EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/.qv3.kitprune-commit")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(d + "/" + name))) << "the thing was removed";
  EXPECT_EQ(generation_in(d), Files());
  const Outcome recovered = run_program(d, KITSET_BINARY, {"recover", "qv3"});
  EXPECT_EQ(recovered.status, 1) << recovered.output << recovered.errors;
  EXPECT_EQ(recovered.output, "nothing to complete for qv3\n");
  const Outcome next = run_program(d, default_program(), {"qv3", "qv3", "VIEWER"});
  EXPECT_EQ(next.status, 0) << next.output << next.errors;
  EXPECT_EQ(set_in(d, "qv3"), expected().after_viewer);
  EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/.qv3.kitprune-commit")));
  // Where another user's file stands at a generation name, nothing of that generation is
  // touched: her file, and the files of the generation before, stay.
  const bool hers = thing.make == kThings[3].make;
  for (const auto& [file, bytes] : files_in(d)) {
    EXPECT_TRUE(file.rfind("qv3.b0", 0) == 0 ||
                (hers && (file == name || file.ends_with(".kitprune-prev"))))
        << "left behind: " << file;
  }
}

TEST(GenerationNamesTest, AThingPutThereBeforeTheRunKeepsOnlyTheGeneration) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  for (const char* name : kNames) {
    for (const Thing& thing : kThings) {
      SCOPED_TRACE(std::string(thing.name) + " at " + name);
      const std::string d = make_directory();
      place(d, set_files("qv3", kSet));
      ASSERT_EQ(run_program(d, default_program(), {"qv3", "qv3", "EDITOR"}).status, 0);
      const int held = plant(d, name, thing);
      const Outcome outcome = run_program(d, default_program(), {"qv3", "qv3", "MAILER"});
      expect_no_lasting_harm(d, name, thing, outcome);
      if (held >= 0) close(held);
      remove_run_directory(d);
    }
  }
}

// Stopped at each call from its commit point on, the run finds the thing put at the name
// meanwhile: once the record stands, nothing there may keep it standing.
TEST(GenerationNamesTest, AThingPutThereDuringTheCommitKeepsOnlyTheGeneration) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  // The calls of the run with a generation standing.
  std::vector<std::string> calls;
  {
    const std::string d = make_directory();
    place(d, set_files("qv3", kSet));
    ASSERT_EQ(run_program(d, default_program(), {"qv3", "qv3", "EDITOR"}).status, 0);
    Invocation counted;
    counted.program = fault_runner();
    counted.words = {"qv3", "qv3", "MAILER"};
    counted.environment["KITPRUNE_COUNT_FILE"] = d + "/calls.log";
    ASSERT_EQ(run_in_directory(counted, d).status, 0);
    std::ifstream log(d + "/calls.log");
    std::string line;
    std::getline(log, line);
    while (std::getline(log, line)) calls.push_back(line);
    remove_run_directory(d);
  }
  const int record = call_number(calls, "create_new", 1, ".qv3.kitprune-commit");
  ASSERT_GT(record, 0);
  // The first move into place, and each call of the commit that would take the name (a look
  // and a removal of the old generation's file there are the run's own pair: only root could
  // put a thing between them, at a name of root's own).
  for (const char* name : kNames) {
    std::vector<int> stops;
    for (int i = record; i < static_cast<int>(calls.size()); ++i) {
      if (stops.empty() && calls[static_cast<std::size_t>(i)].starts_with("exchange ")) {
        stops.push_back(i + 1);
      }
      const std::string& call = calls[static_cast<std::size_t>(i)];
      if (call.ends_with(std::string(" ") + name) && !call.starts_with("stat_path ") &&
          !call.starts_with("remove ")) {
        stops.push_back(i + 1);
      }
    }
    ASSERT_GT(stops.size(), 1u) << "no move, or no call that takes " << name;
    for (const int stop : stops) {
      for (const Thing& thing : kThings) {
        SCOPED_TRACE(std::string(thing.name) + " at " + name + " before call " +
                     std::to_string(stop) + ": " + calls[static_cast<std::size_t>(stop - 1)]);
        const std::string d = make_directory();
        place(d, set_files("qv3", kSet));
        ASSERT_EQ(run_program(d, default_program(), {"qv3", "qv3", "EDITOR"}).status, 0);
        Background run(fault_runner(), {"qv3", "qv3", "MAILER"}, d,
                       {{"KITPRUNE_STOP_CALL", std::to_string(stop)}});
        ASSERT_TRUE(run.wait_until_stopped()) << run.output();
        const int held = plant(d, name, thing);
        Outcome outcome;
        outcome.status = run.go_on_and_wait();
        outcome.failure = "";
        // Standard output and error are in one file here: the reason lines are those of
        // standard error.
        std::string all = run.output();
        for (std::size_t at = 0; at < all.size();) {
          const std::size_t end = all.find('\n', at);
          const std::string line = all.substr(at, end == std::string::npos ? end : end - at + 1);
          if (line.rfind("kitprune: ", 0) == 0) outcome.errors += line;
          at = end == std::string::npos ? all.size() : end + 1;
        }
        expect_no_lasting_harm(d, name, thing, outcome);
        if (held >= 0) close(held);
        remove_run_directory(d);
      }
    }
  }
}

}  // namespace
}  // namespace kitprune::testing
