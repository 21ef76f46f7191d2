// Root runs kitprune from a shared current directory in which another user has planted
// things at the scratch and temporary names (FOR040 ... FOR051, or the names the environment
// gives). Nothing at those names ever becomes a file of root's set, what she planted stays
// hers, and no descriptor she holds ever sees a byte of the set. Only root can start
// processes of another user; elsewhere these tests are skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

// The other user, and her group (that of the shared 1770 directory).
constexpr int kHer = 65534;

// Two applications with commands: each removal makes both temporary copies.
const std::string kSet =
    "app 7 EDITOR text editor\n"
    "app 9 MAILER mail\n"
    "cmd EDIT 25 7\n"
    "cmd SEND 25 9\n"
    "cmd LIST 25 2\n"
    "menu MAIN\n";

const std::string kScratchRefused = "Cannot open scratch file\r\n";

// Her processes are started by the helpers of tests/support, which give up root for her.
bool can_run_other_users() { return geteuid() == 0; }

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), mode);
}

// A directory of root's that others may pass through (not list or write), holding `shared`
// (the run's current directory) and `private` (root's sets, 0700).
struct Layout {
  std::string top, shared, priv;
  Layout(mode_t shared_mode, int shared_owner, int shared_group) {
    top = make_directory();
    chmod(top.c_str(), 0711);
    shared = top + "/shared";
    priv = top + "/private";
    mkdir(shared.c_str(), 0700);
    mkdir(priv.c_str(), 0700);
    if (chown(shared.c_str(), static_cast<uid_t>(shared_owner), static_cast<gid_t>(shared_group)) !=
        0) {
      ADD_FAILURE() << "chown " << shared;
    }
    chmod(shared.c_str(), shared_mode);
    for (const auto& [name, bytes] : set_files("qv3", kSet)) {
      write_file(priv + "/" + name, bytes, 0600);
    }
  }
  ~Layout() { fs::remove_all(top); }
};

// The words of a run from the shared directory on root's sets.
std::vector<std::string> words_of(bool in_place, bool two_names) {
  std::vector<std::string> words = {"../private/qv3",
                                    in_place ? "../private/qv3" : "../private/out", "EDITOR"};
  if (two_names) words.push_back("MAILER");
  return words;
}

// What the private directory holds after a run: the old set, or the new one.
Files expected_private(bool replaced, bool in_place, bool two_names) {
  Files files = set_files("qv3", kSet);
  if (!replaced) return files;
  std::vector<std::string> names = {"EDITOR"};
  if (two_names) names.push_back("MAILER");
  for (const auto& [extension, bytes] : result_of_removing(kSet, names, in_place)) {
    files[(in_place ? "qv3" : "out") + extension] = bytes;
  }
  return files;
}

// Every name in root's private directory is a regular file of root's, of one link, and none
// is an inode that she holds.
void expect_roots_own_files(const std::string& directory, const std::set<ino_t>& hers) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0) << entry.path();
    EXPECT_TRUE(S_ISREG(st.st_mode)) << entry.path();
    EXPECT_EQ(st.st_uid, 0u) << entry.path();
    EXPECT_EQ(st.st_nlink, 1u) << entry.path();
    EXPECT_EQ(hers.count(st.st_ino), 0u) << entry.path() << " is a file she holds";
  }
}

// What she planted, and how.
struct Plant {
  const char* name;
  // Run by her in the shared directory, with the name as $1 (empty: root makes it).
  std::string script;
  bool held;           // she keeps it open (read and write) across the run
  std::string bytes;   // what it holds, and all that her descriptor may ever show
  bool refused;        // a run that uses the name is refused
  std::string reason;  // words of the reason after "NAME: scratch file: "
  bool stays;          // it is still at the name after the run
};

void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }

// Her process: plants (or opens root's file), holds it on descriptor 3, reports the inode,
// stops itself until the run has ended, then shows what the descriptor reads.
std::string holder_script(const Plant& p) {
  std::string script = p.script.empty() ? std::string() : p.script + " || exit 3\n";
  if (p.held) {
    script +=
        "exec 3<>\"$1\" || exit 4\n"
        "stat -L -c 'inode %i' /dev/fd/3\n";
  }
  script +=
      "kill -STOP $$\n"
      "printf 'seen<'\n";
  if (p.held) script += "cat <&3\n";
  script += "printf '>'\n";
  return script;
}

// The inode her descriptor has, from her process's output.
std::optional<ino_t> held_inode(const std::string& shown) {
  const std::size_t at = shown.find("inode ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<ino_t>(std::stoull(shown.substr(at + 6)));
}

std::string seen_through(const std::string& shown) {
  const std::size_t from = shown.find("seen<");
  const std::size_t to = shown.rfind('>');
  if (from == std::string::npos || to == std::string::npos || to < from + 5) return "(nothing)";
  return shown.substr(from + 5, to - from - 5);
}

// One scratch or temporary name and how a run comes to use it.
struct Name {
  std::string file;      // the name in the shared directory
  std::string variable;  // the environment variable that gives it, or empty
  bool temporary;        // a temporary copy's name: the run's last removal never uses it
};

class PlantedScratchTest : public ::testing::TestWithParam<Plant> {};

TEST_P(PlantedScratchTest, NeverBecomesAFileOfTheSet) {
  if (!can_run_other_users()) GTEST_SKIP() << "only root can run processes of another user";
  const Plant& p = GetParam();
  const std::vector<Name> names = {
      {"FOR040", "", false}, {"FOR041", "", false},   {"FOR050", "", true},
      {"FOR051", "", true},  {"work40", "40", false}, {"work51", "51", true},
  };
  struct Directory {
    const char* what;
    mode_t mode;
    int group;
  };
  for (const Directory& d :
       {Directory{"1777", 01777, 0}, Directory{"1770, her group", 01770, kHer}}) {
    for (const Name& n : names) {
      for (const bool in_place : {true, false}) {
        // Only a removal before the last one of its command line makes its temporary copies
        // at their names.
        for (const bool two_names :
             n.temporary ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
          SCOPED_TRACE(std::string(d.what) + ", " + n.file +
                       (in_place ? ", in place" : ", new base") +
                       (two_names ? ", two names" : ", one name"));
          Layout layout(d.mode, 0, d.group);
          write_file(layout.shared + "/roots-file", "root's", 0644);
          write_file(layout.shared + "/bait", "bait", 0666);
          if (p.script.empty()) write_file(layout.shared + "/" + n.file, p.bytes, 0666);
          Background her("/bin/sh", {"-c", holder_script(p), "sh", n.file}, layout.shared, {},
                         kHer);
          ASSERT_TRUE(her.wait_until_stopped()) << her.output();
          std::set<ino_t> hers;
          if (const auto inode = held_inode(her.output())) hers.insert(*inode);
          if (p.held) {
            ASSERT_FALSE(hers.empty()) << her.output();
          }
          struct stat planted {};
          ASSERT_EQ(lstat((layout.shared + "/" + n.file).c_str(), &planted), 0);
          hers.insert(planted.st_ino);

          Invocation run;
          run.words = words_of(in_place, two_names);
          for (const char* variable : {"40", "41", "50", "51"})
            run.environment[variable] = std::nullopt;
          if (!n.variable.empty()) run.environment[n.variable] = n.file;
          const Outcome outcome = run_in_directory(run, layout.shared);
          ASSERT_EQ(outcome.failure, "");
          EXPECT_FALSE(outcome.timed_out);
          const bool used = !n.temporary || two_names;
          const bool refused = used && p.refused;
          if (refused) {
            const std::string tail =
                n.temporary ? "Removing application EDITOR\r\n" + kScratchRefused + "1\r\n"
                            : kScratchRefused + "\a\r\nProgram aborted.\r\n1\r\n";
            ASSERT_GE(outcome.output.size(), tail.size());
            EXPECT_EQ(outcome.output.substr(outcome.output.size() - tail.size()), tail);
            EXPECT_EQ(outcome.status, 255);
            EXPECT_NE(
                outcome.errors.find("kitprune: " + n.file + ": scratch file: " + p.reason + "\n"),
                std::string::npos)
                << outcome.errors;
          } else {
            const std::string tail = std::string("Removing application EDITOR\r\n") +
                                     (two_names ? "Removing application MAILER\r\n" : "");
            ASSERT_GE(outcome.output.size(), tail.size());
            EXPECT_EQ(outcome.output.substr(outcome.output.size() - tail.size()), tail)
                << outcome.errors;
            EXPECT_EQ(outcome.status, 0) << outcome.errors;
          }
          EXPECT_EQ(files_in(layout.priv), expected_private(!refused, in_place, two_names));
          expect_roots_own_files(layout.priv, hers);

          EXPECT_EQ(her.go_on_and_wait(), 0) << her.output();
          EXPECT_EQ(seen_through(her.output()), p.held ? p.bytes : "");
          // Hers stays hers, root's files beside it are untouched, and the run leaves nothing.
          struct stat after {};
          const bool there = lstat((layout.shared + "/" + n.file).c_str(), &after) == 0;
          // Root's own file goes where the run used the name, and at a scratch name the run
          // clears at its end; a name of the environment that it did not use is the user's.
          EXPECT_EQ(there, p.stays || (!used && !n.variable.empty()));
          if (there) {
            EXPECT_EQ(after.st_ino, planted.st_ino);
            EXPECT_EQ(after.st_uid, planted.st_uid);
            if (S_ISREG(after.st_mode)) {
              EXPECT_EQ(read_whole(layout.shared + "/" + n.file), p.bytes);
            }
          }
          EXPECT_EQ(read_whole(layout.shared + "/roots-file"), "root's");
          EXPECT_EQ(read_whole(layout.shared + "/bait"), "bait");
          for (const auto& entry : fs::directory_iterator(layout.shared)) {
            const std::string name = entry.path().filename().string();
            if (name == "roots-file" || name == "bait" || name == n.file) continue;
            ADD_FAILURE() << "left in the shared directory: " << name;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedScratchTest,
    ::testing::Values(Plant{"HerEmptyFileHeldOpen", ": >\"$1\" && chmod 0666 \"$1\"", true, "",
                            true, "the name is taken by a file of user 65534", true},
                      Plant{"SymbolicLinkToRootsFile", "ln -s roots-file \"$1\"", false, "", true,
                            "the name is taken by a symbolic link of user 65534", true},
                      // Root's own file, but with a second name, which she made and holds.
                      Plant{"HardLinkOfRootsFile", "ln bait \"$1\"", true, "bait", true,
                            "the name is taken by a file of user 0 with other names (hard links)",
                            true},
                      Plant{"Fifo", "mkfifo -m 0666 \"$1\"", false, "", true,
                            "the name is taken by a FIFO, socket or device of user 65534", true},
                      Plant{"Directory", "mkdir -m 0777 \"$1\"", false, "", true,
                            "the name is taken by a directory of user 65534", true},
                      Plant{"HerFileWithData", "printf hers >\"$1\" && chmod 0644 \"$1\"", true,
                            "hers", true, "the name is taken by a file of user 65534", true},
                      // Root's own leftover, opened by her while it was open to all: it makes way
                      // for a new file, and she keeps only the old one.
                      Plant{"RootsOwnFileHeldByHer", "", true, "left", false, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// She owns the run's current directory, so she may rename any name in it. Stopped before
// each call of the run that names a scratch file, she renames a file of hers, empty and held
// open, over that name; the run goes on. Whatever it ends with, the set is old or new and
// root's own, and her descriptor shows nothing.
TEST(PlantedScratchSwapTest, AFileSwappedInAtAScratchNameNeverJoinsTheSet) {
  if (!can_run_other_users()) GTEST_SKIP() << "only root can run processes of another user";
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "new base");
    std::vector<std::string> calls;
    {
      Layout layout(0755, kHer, kHer);
      const std::string count = layout.top + "/calls.log";
      Invocation clean;
      clean.program = fault_runner();
      clean.words = words_of(in_place, false);
      clean.environment = {{"KITPRUNE_COUNT_FILE", count}};
      const Outcome outcome = run_in_directory(clean, layout.shared);
      ASSERT_EQ(outcome.status, 0) << outcome.errors;
      std::ifstream in(count);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) calls.push_back(line);
    }
    int swaps = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::size_t at = calls[i].find(" FOR0");
      if (at == std::string::npos) continue;
      const std::string name = calls[i].substr(at + 1, 6);
      SCOPED_TRACE("stopped before call " + std::to_string(i + 1) + ": " + calls[i]);
      ++swaps;
      Layout layout(0755, kHer, kHer);
      Background run(fault_runner(), words_of(in_place, false), layout.shared,
                     {{"KITPRUNE_STOP_CALL", std::to_string(i + 1)}});
      ASSERT_TRUE(run.wait_until_stopped()) << run.output();
      Background her("/bin/sh",
                     {"-c",
                      ": >mine && chmod 0666 mine && exec 3<>mine && mv -f mine \"$1\" || exit 3\n"
                      "stat -L -c 'inode %i' /dev/fd/3\n"
                      "kill -STOP $$\n"
                      "printf 'seen<'; cat <&3; printf '>'\n",
                      "sh", name},
                     layout.shared, {}, kHer);
      ASSERT_TRUE(her.wait_until_stopped()) << her.output();
      const std::optional<ino_t> inode = held_inode(her.output());
      ASSERT_TRUE(inode.has_value()) << her.output();
      const int status = run.go_on_and_wait();
      EXPECT_TRUE(status == 0 || status == 255) << status << run.output();
      EXPECT_EQ(files_in(layout.priv), expected_private(status == 0, in_place, false))
          << run.output();
      expect_roots_own_files(layout.priv, {*inode});
      EXPECT_EQ(her.go_on_and_wait(), 0) << her.output();
      EXPECT_EQ(seen_through(her.output()), "");
    }
    EXPECT_GT(swaps, 0);
  }
}

}  // namespace
}  // namespace kitprune::testing
