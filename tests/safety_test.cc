// The promise a run makes about the sets, tried from outside: a second run on a set that one
// run is working on is refused, a run killed at any moment leaves the next run a set that is
// wholly old or wholly new, replaced files keep their modes and owners, and directories that
// cannot be written are read without a lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSet =
    "app 7 EDITOR The editor\n"
    "app 12 MAILER The mailer\n"
    "app 9 VIEWER The viewer\n"
    "cmd EDIT 25 7\n"
    "cmd MAIL 26 12\n"
    "cmd MAILSEND 25 12\n"
    "cmd VIEW 25 9\n"
    "cmd SAVE 1\n"
    "menu FILE File\n"
    "b04 LOGIC\n"
    "b06 TABLE\n";

std::string announcement(const std::string& principal, const std::string& output) {
  return "# kitprune V.1.0 #\r\nPrincipal binary files " + principal +
         ".b0#\r\nOutput binary files " + output + ".b0#\r\nWorking ...\r\n";
}

// The set files of `base` after a clean run of kitprune in a fresh directory.
Files result_of(const std::vector<std::string>& words, const std::string& input = "") {
  Invocation invocation;
  invocation.words = words;
  invocation.input = input;
  invocation.sets = {{"qv3", kSet}};
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  return outcome.files;
}

std::vector<std::string> calls_of_a_clean_run(const std::vector<std::string>& words) {
  const std::vector<std::string> calls = kitprune::testing::calls_of_a_clean_run(words, kSet);
  EXPECT_FALSE(calls.empty()) << "the clean run failed";
  return calls;
}

// Two runs on one set from two working directories: the one that comes while the other is
// stopped in its commit (at a flush before the commit point, or at a move after it) is
// refused before it touches anything, and once the first has ended both removals are there.
TEST(SetLockTest, SecondRunWhileTheFirstIsInItsCommitIsRefusedAndNoRemovalIsLost) {
  const std::vector<std::string> words = {"qv3", "qv3", "EDITOR"};
  const std::vector<std::string> calls = calls_of_a_clean_run(words);
  const Files both = result_of({"qv3", "qv3"}, "EDITOR\nMAILER\n\n");
  struct Stop {
    const char* where;
    int call;
  };
  const Stop stops[] = {{"first flush of the commit", call_number(calls, "sync", 1)},
                        {"second move into place", call_number(calls, "exchange", 2)}};
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.where);
    ASSERT_GT(stop.call, 0);
    const std::string directory = make_directory();
    place(directory, set_files("qv3", kSet));
    fs::create_directory(directory + "/elsewhere");
    Background first(fault_runner(), words, directory,
                     {{"KITPRUNE_STOP_CALL", std::to_string(stop.call)}});
    ASSERT_TRUE(first.wait_until_stopped()) << first.output();

    Invocation second;
    second.words = {"../qv3", "../qv3", "MAILER"};
    const Outcome refused = run_in_directory(second, directory + "/elsewhere");
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.output,
              announcement("../qv3", "../qv3") + "Someone is using output binary files\r\n1\r\n");
    EXPECT_TRUE(refused.files.empty()) << "the refused run left files in its directory";
    // The reason names the run that holds the set, stopped as it is.
    EXPECT_EQ(refused.errors, "kitprune: ../qv3: another run holds the set (process " +
                                  std::to_string(first.pid()) + ")\n");

    EXPECT_EQ(first.go_on_and_wait(), 0) << first.output();
    const Outcome again = run_in_directory(second, directory + "/elsewhere");
    EXPECT_EQ(again.status, 0) << again.output << again.errors;
    EXPECT_EQ(files_in(directory), both);
    remove_run_directory(directory);
  }
}

// A lock held by another process on either set's lock file refuses the run with the
// message of that set, before the scratch copies, and nothing is left.
TEST(SetLockTest, HeldLockRefusesTheRunWithTheMessageOfItsSet) {
  struct Case {
    const char* lock_file;
    int operation;
    std::string message;
    const char* set;
  };
  const Case cases[] = {
      {".out.kitprune-lock", LOCK_SH, "Someone is using output binary files", "out"},
      {".out.kitprune-lock", LOCK_EX, "Someone is using output binary files", "out"},
      {".qv3.kitprune-lock", LOCK_EX, "Someone is using principal binary files", "qv3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lock_file) + (c.operation == LOCK_EX ? " exclusive" : " shared"));
    const std::string directory = make_directory();
    const Files before = set_files("qv3", kSet);
    place(directory, before);
    const std::string lock = directory + "/" + c.lock_file;
    // Held by this test process: another process, as far as the run can tell.
    const int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, c.operation), 0);
    Invocation invocation;
    invocation.words = {"qv3", "out", "EDITOR"};
    const Outcome outcome = run_in_directory(invocation, directory);
    close(fd);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.output, announcement("qv3", "out") + c.message + "\r\n1\r\n");
    // One reason line, naming the set and the process that holds it (this one).
    EXPECT_EQ(outcome.errors, "kitprune: " + std::string(c.set) +
                                  ": another run holds the set (process " +
                                  std::to_string(getpid()) + ")\n");
    Files expected = before;
    expected[c.lock_file] = "";
    EXPECT_EQ(outcome.files, expected);
    remove_run_directory(directory);
  }
}

// Processes that hold a lock file for a test, each until the holders end: a child that opens
// the file and takes the lock, or one that inherited the lock from a child that took it and
// then ended (the pid that /proc/locks gives is that dead creator's). The test process is
// their reaper, so that it can wait for the inheritors too.
class LockHolders {
 public:
  LockHolders() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (pipe(release_) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  ~LockHolders() {
    close(release_[0]);
    close(release_[1]);  // every holder ends at the end of its input
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  LockHolders(const LockHolders&) = delete;
  LockHolders& operator=(const LockHolders&) = delete;

  // A child that opens `path`, takes the lock `operation` and keeps `descriptors` of it.
  pid_t open_and_lock(const std::string& path, int operation, int descriptors = 1) {
    return start(path, operation, descriptors, false);
  }
  // A child that holds the lock that a child of the test took before it ended.
  pid_t inherited_from_an_ended_creator(const std::string& path, int operation, pid_t* creator) {
    return start(path, operation, 1, true, creator);
  }

 private:
  pid_t start(const std::string& path, int operation, int descriptors, bool hand_on,
              pid_t* creator = nullptr) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(release_[1]);
      const int fd = open(path.c_str(), O_RDONLY | O_CREAT, 0644);
      if (fd < 0 || flock(fd, operation) != 0) _exit(1);
      for (int i = 1; i < descriptors; ++i) dup(fd);
      pid_t holder = getpid();
      if (hand_on) {
        holder = fork();
        if (holder < 0) _exit(1);
      }
      if (holder != 0 && hand_on) {
        // The creator says who holds the lock now and ends.
        (void)!write(ready[1], &holder, sizeof holder);
        _exit(0);
      }
      if (!hand_on) (void)!write(ready[1], &holder, sizeof holder);
      close(ready[1]);
      char byte;
      while (read(release_[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    pid_t holder = -1;
    if (child < 0 || read(ready[0], &holder, sizeof holder) != sizeof holder) holder = -1;
    close(ready[0]);
    if (hand_on && child > 0) {
      waitpid(child, nullptr, 0);  // the creator is gone before the run looks
      if (creator != nullptr) *creator = child;
    } else if (child > 0) {
      pids_.push_back(child);
    }
    if (hand_on && holder > 0) pids_.push_back(holder);
    return holder;
  }

  int release_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

// The pids of "(process 12)" or "(processes 12, 34)" in a reason line, sorted.
std::vector<pid_t> named_processes(const std::string& line) {
  std::vector<pid_t> pids;
  const std::size_t open = line.find(" (process");
  if (open == std::string::npos) return pids;
  std::istringstream in(line.substr(line.find(' ', open + 2) + 1));
  long pid = 0;
  char separator = 0;
  while (in >> pid) {
    pids.push_back(static_cast<pid_t>(pid));
    if (!(in >> separator) || separator != ',') break;
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Whether /proc/locks names `pid` as the taker of a lock on the file.
bool proc_locks_names(const std::string& path, pid_t pid) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string taker = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(inode) != std::string::npos && line.find(taker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The refusal names the live processes that hold the lock, each once: a lock that a child
// inherited from a creator that has ended is held by the child; three processes that share a
// shared lock, one of them through two descriptors, are named once each.
TEST(SetLockTest, TheRefusalNamesEachLiveHolderOnce) {
  struct Case {
    const char* name;
    bool inherited;
    int holders;      // processes that open and lock the file themselves
    int descriptors;  // descriptors of the lock file in the first of them
    int operation;
  };
  const Case cases[] = {
      {"inherited from an ended creator", true, 0, 1, LOCK_EX},
      {"three shared holders, one with two descriptors", false, 3, 2, LOCK_SH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = make_directory();
    place(directory, set_files("qv3", kSet));
    const std::string lock = directory + "/.out.kitprune-lock";
    std::vector<pid_t> expected;
    {
      LockHolders holders;
      if (c.inherited) {
        pid_t creator = -1;
        expected.push_back(holders.inherited_from_an_ended_creator(lock, c.operation, &creator));
        ASSERT_GT(creator, 0);
        ASSERT_NE(kill(creator, 0), 0) << "the creator still runs";
        // The system still names the creator: the case that misled the old look.
        EXPECT_TRUE(proc_locks_names(lock, creator));
      }
      for (int i = 0; i < c.holders; ++i) {
        expected.push_back(holders.open_and_lock(lock, c.operation, i == 0 ? c.descriptors : 1));
      }
      for (const pid_t pid : expected) ASSERT_GT(pid, 0);
      std::sort(expected.begin(), expected.end());
      Invocation invocation;
      invocation.words = {"qv3", "out", "EDITOR"};
      const Outcome outcome = run_in_directory(invocation, directory);
      EXPECT_EQ(outcome.status, 255);
      EXPECT_EQ(outcome.output,
                announcement("qv3", "out") + "Someone is using output binary files\r\n1\r\n");
      EXPECT_EQ(outcome.errors.rfind("kitprune: out: another run holds the set (process", 0), 0u)
          << outcome.errors;
      EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1)
          << outcome.errors;
      EXPECT_EQ(named_processes(outcome.errors), expected) << outcome.errors;
    }
    remove_run_directory(directory);
  }
}

// A run that cannot see the holder's descriptors (a holder of another user) names nobody,
// and says that it cannot.
TEST(SetLockTest, AHolderThatCannotBeSeenIsNotNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run processes of other users";
  int fd = -1;
  Invocation invocation;
  invocation.words = {"qv3", "out", "EDITOR"};
  invocation.sets = {{"qv3", kSet}};
  invocation.user = 65534;
  invocation.group = 65534;
  invocation.prepare = [&fd](const std::string& directory) {
    // Root's own lock file, which a run of any user trusts.
    fd = open((directory + "/.out.kitprune-lock").c_str(), O_RDONLY | O_CREAT, 0644);
    if (fd >= 0) flock(fd, LOCK_EX);
  };
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.output,
            announcement("qv3", "out") + "Someone is using output binary files\r\n1\r\n");
  EXPECT_EQ(outcome.errors,
            "kitprune: out: another run holds the set; its process cannot be named: the "
            "processes of other users cannot be seen\n");
}

// A shared lock on the principal set does not keep other readers out.
TEST(SetLockTest, TwoRunsMayReadOnePrincipalSet) {
  const std::string directory = make_directory();
  place(directory, set_files("qv3", kSet));
  const int fd = open((directory + "/.qv3.kitprune-lock").c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  Invocation invocation;
  invocation.words = {"qv3", "out", "EDITOR"};
  const Outcome outcome = run_in_directory(invocation, directory);
  close(fd);
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  EXPECT_EQ(outcome.errors, "");
  remove_run_directory(directory);
}

// Thirty runs killed one after the other at calls spread over a whole run, then a normal
// run: it succeeds, the set is what the runs that got far enough and the last one make of
// it, and nothing of the killed runs is left.
TEST(KillTest, ThirtyKilledRunsThenOneNormalRun) {
  const std::vector<std::string> words = {"qv3", "qv3", "EDITOR"};
  const int calls = static_cast<int>(calls_of_a_clean_run(words).size());
  ASSERT_GT(calls, 30);
  const std::string directory = make_directory();
  place(directory, set_files("qv3", kSet));
  for (int i = 0; i < 30; ++i) {
    Invocation killed;
    killed.program = fault_runner();
    killed.words = words;
    killed.environment = {{"KITPRUNE_KILL_CALL", std::to_string(1 + i * calls / 30)}};
    const Outcome outcome = run_in_directory(killed, directory);
    // Later runs may find EDITOR gone already and end normally.
    EXPECT_TRUE(outcome.signal == SIGKILL || outcome.status == 0) << i << ": " << outcome.output;
  }
  Invocation last;
  last.words = {"qv3", "qv3", "MAILER"};
  const Outcome outcome = run_in_directory(last, directory);
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  const Files mailer_only = result_of({"qv3", "qv3", "MAILER"});
  const Files both = result_of({"qv3", "qv3"}, "EDITOR\nMAILER\n\n");
  const Files now = files_in(directory);
  EXPECT_TRUE(now == mailer_only || now == both) << ::testing::PrintToString(now);
  remove_run_directory(directory);
}

// A run of `program` with `words` that strace kills (SIGKILL) at the n-th call of any of the
// system calls named.
Invocation killed_by_strace(const std::string& syscalls, int n, const std::string& program,
                            const std::vector<std::string>& words) {
  Invocation killed;
  killed.program = "/usr/bin/strace";
  killed.words = {"-qq",
                  "-f",
                  "-o",
                  "/dev/null",
                  "-einject=" + syscalls + ":signal=SIGKILL:when=" + std::to_string(n),
                  program};
  killed.words.insert(killed.words.end(), words.begin(), words.end());
  return killed;
}

// Real kills from outside (strace's fault injection) at every rename, flush and removal of a
// run, in place and into another base name: the next run finds the old set or the new one.
TEST(KillTest, KilledAtEverySyscallOfTheCommitByStrace) {
  if (system("strace -qq -f -o /dev/null -e inject=getpid:error=EPERM true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  struct Case {
    std::vector<std::string> words;
    const char* syscalls;
    int most;  // how many of those calls a run makes at the most
  };
  const Case cases[] = {
      {{"qv3", "qv3", "EDITOR"}, "rename,renameat,renameat2", 8},
      {{"qv3", "qv3", "EDITOR"}, "fsync,fdatasync", 8},
      {{"qv3", "qv3", "EDITOR"}, "unlink,unlinkat", 12},
      {{"qv3", "out", "EDITOR"}, "rename,renameat,renameat2", 8},
      {{"qv3", "out", "EDITOR"}, "fsync,fdatasync", 10},
  };
  const Files before = set_files("qv3", kSet);
  for (const Case& c : cases) {
    const Files after = result_of(c.words);
    for (int n = 1; n <= c.most; ++n) {
      SCOPED_TRACE(c.words[1] + ": " + c.syscalls + " #" + std::to_string(n));
      const std::string directory = make_directory();
      place(directory, before);
      Invocation killed = killed_by_strace(c.syscalls, n, default_program(), c.words);
      run_in_directory(killed, directory);
      Invocation next;
      next.words = {c.words[0], c.words[1], "NO-SUCH-APPLICATION"};
      const Outcome outcome = run_in_directory(next, directory);
      EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
      const Files now = files_in(directory);
      EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
      remove_run_directory(directory);
    }
  }
}

// The set's own files and hidden files (staging, set-aside, the record), not its lock file.
Files set_and_hidden_files(const std::string& directory) {
  Files files;
  for (const auto& [name, bytes] : files_in(directory)) {
    if (name == ".qv3.kitprune-lock") continue;
    if (name.rfind("qv3.", 0) == 0 || name.rfind(".qv3.", 0) == 0) files[name] = bytes;
  }
  return files;
}

// A run killed from outside at every rename, flush and removal of its commit, then its
// directory copied with cp -a (a backup restored, a move to another disk: every inode
// changes). The next run on the copy ends with the set wholly old or wholly new, or refuses
// it untouched, saying that the set's files are not the ones its record names, where kitset
// check shows what stands at each name; never a mixed set with status 0.
// What kitset check must say stands at qv3.b01 of a copied set whose record stands. The copy
// is a new file, but where the killed run had already removed the old qv3.b01, the file
// system may hand its freed inode number to the copy: a file is known by its device and
// inode, so the copy then stands as the recorded old file (and the run still refuses the set,
// as its other files fit neither identity).
std::string standing_of_copied_b01(const std::string& copy) {
  std::ifstream record(copy + "/.qv3.kitprune-commit");
  struct stat st;
  if (lstat((copy + "/qv3.b01").c_str(), &st) != 0) return "absent";
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  std::string line;
  while (std::getline(record, line)) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    // The target's name in hex: "qv3.b01".
    if (fields.size() != 5 || fields[0] != "7176332e623031") continue;
    const std::string size = std::to_string(st.st_size);
    if (fields[3].rfind(dev + " " + ino + " " + size + " ", 0) == 0) return "recorded new";
    if (fields[4] == "1 " + dev + " " + ino) return "recorded old";
  }
  return "other";
}

TEST(KillTest, CopyOfASetKilledAtEverySyscallOfTheCommit) {
  if (system("strace -qq -f -o /dev/null -e inject=getpid:error=EPERM true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  struct Case {
    std::vector<std::string> words;
    const char* syscalls;
    int most;
  };
  const Case cases[] = {
      {{"qv3", "qv3", "EDITOR"}, "rename,renameat,renameat2", 8},
      {{"qv3", "qv3", "EDITOR"}, "fsync,fdatasync", 8},
      {{"qv3", "qv3", "EDITOR"}, "unlink,unlinkat", 12},
  };
  const Files before = set_files("qv3", kSet);
  int refused = 0;
  for (const Case& c : cases) {
    const Files after = result_of(c.words);
    for (int n = 1; n <= c.most; ++n) {
      SCOPED_TRACE(std::string(c.syscalls) + " #" + std::to_string(n));
      const std::string directory = make_directory();
      place(directory, before);
      run_in_directory(killed_by_strace(c.syscalls, n, default_program(), c.words), directory);
      const std::string copy = make_directory();
      ASSERT_EQ(system(("cp -a '" + directory + "/.' '" + copy + "'").c_str()), 0);
      remove_run_directory(directory);
      const Files copied = set_and_hidden_files(copy);
      Invocation next;
      next.words = {"qv3", "qv3", "NO-SUCH-APPLICATION"};
      const Outcome outcome = run_in_directory(next, copy);
      if (outcome.status == 0) {
        // A copied generation is no longer the files its description names (every inode is
        // another): it stays in the listing, and holds the old set's bytes beside a new set.
        Files now = files_in(copy);
        Files kept;
        for (auto it = now.begin(); it != now.end();) {
          if (!it->first.ends_with(".kitprune-prev")) {
            ++it;
            continue;
          }
          kept.insert(*it);
          it = now.erase(it);
        }
        EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
        for (const auto& [name, bytes] : kept) {
          if (name == ".qv3.kitprune-prev") continue;
          EXPECT_TRUE(now == after) << name;
          EXPECT_EQ(bytes, before.at(name.substr(1, name.size() - 15))) << name;
        }
      } else {
        ++refused;
        EXPECT_EQ(outcome.status, 255) << outcome.output << outcome.errors;
        EXPECT_NE(outcome.errors.find("the set's files are not the ones its record names"),
                  std::string::npos)
            << outcome.errors;
        EXPECT_EQ(set_and_hidden_files(copy), copied);
        Invocation check;
        check.program = KITSET_BINARY;
        check.words = {"check", "qv3"};
        const Outcome checked = run_in_directory(check, copy);
        EXPECT_NE(checked.output.find("qv3.b01 (target): " + standing_of_copied_b01(copy)),
                  std::string::npos)
            << checked.output;
      }
      remove_run_directory(copy);
    }
  }
  // Some kills left a record that the copy cannot prove: the refusal was met.
  EXPECT_GT(refused, 0);
}

// kitset build --force replacing a set with one that lacks a file, killed from outside at
// every rename, flush and removal: after kitset recover the set is wholly old, or wholly new
// and without that file; the old file never survives beside the new ones.
TEST(KillTest, BuildOfASetWithoutAFileKilledAtEverySyscall) {
  if (system("strace -qq -f -o /dev/null -e inject=getpid:error=EPERM true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const std::string description = "app 1 ONE\ncmd FIRST 25 1\nmenu MENU\nmissing b04\n";
  const Files before = set_files("qv3", kSet);
  Files after = set_files("qv3", description);
  ASSERT_EQ(after.count("qv3.b04"), 0u);
  struct Case {
    const char* syscalls;
    int most;
  };
  for (const Case& c : {Case{"rename,renameat,renameat2", 8}, Case{"fsync,fdatasync", 10},
                        Case{"unlink,unlinkat", 10}}) {
    for (int n = 1; n <= c.most; ++n) {
      SCOPED_TRACE(std::string(c.syscalls) + " #" + std::to_string(n));
      const std::string directory = make_directory();
      place(directory, before);
      place(directory, {{"new.set", description}});
      Invocation killed =
          killed_by_strace(c.syscalls, n, KITSET_BINARY, {"build", "new.set", "qv3", "--force"});
      run_in_directory(killed, directory);
      Invocation recover;
      recover.program = KITSET_BINARY;
      recover.words = {"recover", "qv3"};
      const Outcome recovered = run_in_directory(recover, directory);
      // 0: a replacement was completed; 1: the kill left nothing to complete.
      EXPECT_TRUE(recovered.status == 0 ||
                  (recovered.status == 1 && recovered.output == "nothing to complete for qv3\n"))
          << recovered.status << recovered.output << recovered.errors;
      Files now = files_in(directory);
      now.erase("new.set");
      EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
      remove_run_directory(directory);
    }
  }
}

struct FileMode {
  unsigned mode;
  uid_t owner;
  gid_t group;
  bool operator==(const FileMode&) const = default;
};

void PrintTo(const FileMode& m, std::ostream* os) {
  *os << std::oct << m.mode << std::dec << " " << m.owner << ":" << m.group;
}

FileMode mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return FileMode{0, 0, 0};
  return FileMode{st.st_mode & 07777u, st.st_uid, st.st_gid};
}

// A replaced file keeps its permission bits, owner and group; a new file gets what a plain
// create gives under the umask; and a staged file is private while it is written.
TEST(ModeTest, ReplacedFilesKeepModeAndOwnerNewOnesFollowTheUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other owners needs root";
  const std::string directory = make_directory();
  place(directory, set_files("qv3", kSet));
  const std::map<std::string, FileMode> modes = {
      {"qv3.b01", {0600, 4242, 4343}}, {"qv3.b02", {0640, 0, 4343}}, {"qv3.b05", {0604, 4242, 0}}};
  for (const auto& [name, m] : modes) {
    const std::string path = directory + "/" + name;
    ASSERT_EQ(chown(path.c_str(), m.owner, m.group), 0);
    ASSERT_EQ(chmod(path.c_str(), m.mode), 0);
  }
  const std::vector<std::string> in_place = {"qv3", "qv3", "EDITOR"};
  // Stopped once the staged ".b01" is made (the last removal's temporary copy, written
  // under its staging name): it is there, mode 0600.
  {
    const std::vector<std::string> calls = calls_of_a_clean_run(in_place);
    const int staged = call_number(calls, "create_new", 1, ".qv3.b01.kitprune-");
    ASSERT_GT(staged, 0);
    Background run(fault_runner(), in_place, directory,
                   {{"KITPRUNE_STOP_CALL", std::to_string(staged + 1)}});
    ASSERT_TRUE(run.wait_until_stopped()) << run.output();
    EXPECT_EQ(mode_of(directory + "/.qv3.b01.kitprune-1").mode, 0600u);
    EXPECT_EQ(run.go_on_and_wait(), 0) << run.output();
  }
  for (const auto& [name, m] : modes) EXPECT_EQ(mode_of(directory + "/" + name), m) << name;

  const mode_t previous = umask(027);
  Invocation other;
  other.words = {"qv3", "out", "MAILER"};
  const Outcome outcome = run_in_directory(other, directory);
  umask(previous);
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  for (const char* name : {"out.b01", "out.b02", "out.b03", "out.b04", "out.b05", "out.b06"}) {
    EXPECT_EQ(mode_of(directory + "/" + name), (FileMode{0640, 0, 0})) << name;
  }
  remove_run_directory(directory);
}

// Runs as another user (nobody), for directories that user cannot write.
Invocation as_nobody(const std::vector<std::string>& words) {
  Invocation invocation;
  invocation.program = "/usr/bin/setpriv";
  invocation.words = {"--reuid=65534", "--regid=65534", "--clear-groups", default_program()};
  invocation.words.insert(invocation.words.end(), words.begin(), words.end());
  return invocation;
}

// A principal set on a directory that cannot be written is read without a lock; an
// unfinished replacement recorded there cannot be completed, so the run refuses and touches
// nothing.
TEST(ReadOnlyDirectoryTest, PrincipalReadWithoutLockAndUnfinishedWorkRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string directory = make_directory();
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  fs::create_directory(directory + "/ro");
  fs::create_directory(directory + "/rw");
  place(directory + "/ro", set_files("qv3", kSet));
  ASSERT_EQ(chmod((directory + "/ro").c_str(), 0555), 0);
  ASSERT_EQ(chown((directory + "/rw").c_str(), 65534, 65534), 0);

  Invocation run = as_nobody({"../ro/qv3", "out", "EDITOR"});
  Outcome outcome = run_in_directory(run, directory + "/rw");
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(files_in(directory + "/ro"), set_files("qv3", kSet));
  EXPECT_EQ(files_in(directory + "/rw").size(), 6u);

  // An unfinished replacement left in the directory that nobody may write.
  ASSERT_EQ(chmod((directory + "/ro").c_str(), 0755), 0);
  place(directory + "/ro", {{".qv3.kitprune-commit", "kitprune commit 1\nend\n"}});
  ASSERT_EQ(chmod((directory + "/ro").c_str(), 0555), 0);
  const Files ro_before = files_in(directory + "/ro");
  fs::remove_all(directory + "/rw");
  fs::create_directory(directory + "/rw");
  ASSERT_EQ(chown((directory + "/rw").c_str(), 65534, 65534), 0);
  outcome = run_in_directory(run, directory + "/rw");
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.output, announcement("../ro/qv3", "out") + "1\r\n");
  EXPECT_NE(outcome.errors.find("cannot be completed"), std::string::npos) << outcome.errors;
  EXPECT_EQ(files_in(directory + "/ro"), ro_before);
  EXPECT_TRUE(files_in(directory + "/rw").empty());
  ASSERT_EQ(chmod((directory + "/ro").c_str(), 0755), 0);
  remove_run_directory(directory);
}

// The set's files that a run only reads are opened for reading only: a watcher sees them
// opened and closed without a write, into another set and in place alike.
TEST(ReadOnlyOpenTest, FilesOnlyReadAreClosedWithoutAWrite) {
  for (const std::string output : {"out", "qv3"}) {
    SCOPED_TRACE(output);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    Invocation run;
    run.words = {"qv3", output, "EDITOR"};
    run.sets = {{"qv3", kSet}};
    run.prepare = [watch](const std::string& directory) {
      inotify_add_watch(watch, directory.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    };
    const Outcome outcome = run_in_fresh_directory(run);
    ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
    std::map<std::string, int> closed_after_write;
    std::map<std::string, int> closed_unwritten;
    alignas(inotify_event) char buffer[1 << 16];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string name = event->len > 0 ? event->name : "";
        if ((event->mask & IN_CLOSE_WRITE) != 0) ++closed_after_write[name];
        if ((event->mask & IN_CLOSE_NOWRITE) != 0) ++closed_unwritten[name];
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    for (const char* extension : {"b01", "b02", "b03", "b04", "b06"}) {
      const std::string name = std::string("qv3.") + extension;
      EXPECT_EQ(closed_after_write.count(name), 0u) << name;
      // The watch saw the reads: these files were opened.
      if (output == "out" || std::string(extension) <= "b03") {
        EXPECT_GT(closed_unwritten[name], 0) << name;
      }
    }
  }
}

}  // namespace
}  // namespace kitprune::testing
