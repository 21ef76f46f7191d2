#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_env.h"
#include "transaction/commit_record.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

// The user whose record root trusts, in the tests that need root.
constexpr unsigned kHer = 4242;

// A set "out" of two files being replaced: the record, as the commit writes it, names the
// staged new files; the test moves some of them as a commit cut short would have.
class RecoveryTest : public testing::RecordTest {
 protected:
  RecoveryTest() { place_files(); }
  // Each file (the record too) becomes a new inode with the same bytes, as cp -a makes; the
  // old ones stay open (the descriptors given), so that no new file can have an inode of theirs.
  std::vector<int> copy_every_file() {
    std::vector<int> held;
    for (const std::string& name : files()) {
      const std::string bytes = read_file(name);
      held.push_back(::open(name.c_str(), O_RDONLY));
      EXPECT_EQ(::unlink(name.c_str()), 0) << name;
      write_file(name, bytes);
      ::chmod(name.c_str(), 0600);
    }
    return held;
  }
  // The directory's files with their bytes.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> all;
    for (const std::string& name : files()) all[name] = read_file(name);
    return all;
  }
  void place_files() {
    for (const char* name : {"out.b01", "out.b02", "out.b03"}) ::unlink(name);
    write_file("out.b01", "old b01");
    write_file("out.b02", "old b02");
    write_file(".out.b01.kitprune-1", "new b01");
    write_file(".out.b02.kitprune-4", "new b02");
    entries_.clear();
    entries_.push_back(entry("out.b01", ".out.b01.kitprune-1"));
    entries_.push_back(entry("out.b02", ".out.b02.kitprune-4"));
    entries_.push_back(entry("out.b03", ".out.b03.kitprune-2", "new b03"));
  }
  StagedFile entry(const std::string& target, const std::string& staging,
                   const std::string& created = "") {
    if (!created.empty()) write_file(staging, created);
    StagedFile e;
    e.target = target;
    e.staging = staging;
    e.aside = staging + "-old";
    EXPECT_EQ(directories().stat_path(staging, false, &e.new_file), 0);
    EXPECT_EQ(directories().stat_path(target, false, &e.old_file), 0);
    return e;
  }
  void write_record(const GenerationPlan& plan = GenerationPlan()) {
    int directory = -1;
    ASSERT_EQ(directories().open_directory_of("out.b01", &directory), 0);
    ASSERT_EQ(write_commit_record(commit_record_path("out"), entries_, plan, directory), 0);
    file_system().close(directory);
  }
  void expect_new_set() {
    EXPECT_EQ(files(), (std::vector<std::string>{"out.b01", "out.b02", "out.b03"}));
    EXPECT_EQ(read_file("out.b01"), "new b01");
    EXPECT_EQ(read_file("out.b02"), "new b02");
    EXPECT_EQ(read_file("out.b03"), "new b03");
  }
  void write_old_generation() {
    write_file(".out.b01.kitprune-prev", "kept b01");
    write_file(".out.kitprune-prev", "old description");
  }
  // What root's trusted recovery of her record does: completed where `named` is null (the
  // new set, every file hers, with `generation` the kept files and the new description),
  // else refused naming it, with the files as they were (`before`).
  void expect_trusted(const char* named, bool generation, const std::vector<std::string>& before) {
    const Recovery trusted = recover_file_set("out", true);
    if (named == nullptr) {
      EXPECT_EQ(trusted.outcome, Recovery::Outcome::completed) << trusted.detail;
      if (!generation) {
        expect_new_set();
      }
      EXPECT_EQ(read_file("out.b02"), "new b02");
      EXPECT_EQ(read_file("out.b03"), "new b03");
      // Every file left is hers: the set, the kept files and the new description.
      for (const std::string& name : files()) {
        struct stat st;
        ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, kHer) << name;
      }
      if (generation) {
        EXPECT_EQ(read_file(".out.b01.kitprune-prev"), "old b01");
        EXPECT_EQ(read_file(".out.b02.kitprune-prev"), "old b02");
        EXPECT_EQ(read_file(".out.kitprune-prev"), "the new description");
      }
      return;
    }
    EXPECT_EQ(trusted.outcome, Recovery::Outcome::untrusted) << trusted.detail;
    EXPECT_NE(trusted.detail.find(std::string(named) + " "), std::string::npos) << trusted.detail;
    EXPECT_EQ(files(), before);
    EXPECT_EQ(read_file("out.b01"), "old b01");
    if (generation) {
      EXPECT_EQ(read_file(".out.b01.kitprune-prev"), "kept b01");
    }
  }
  std::vector<StagedFile> entries_;
};

// Wherever the moves stopped (none, an exchange done, a file set aside, the new name made),
// the recorded replacement is completed and the leftovers go.
TEST_F(RecoveryTest, CompletesAReplacementCutShortAnywhere) {
  struct Case {
    const char* what;
    void (*cut)();
  };
  const Case cases[] = {
      {"nothing moved", [] {}},
      {"first exchanged", [] { directories().exchange(".out.b01.kitprune-1", "out.b01"); }},
      {"first set aside only", [] { directories().rename("out.b01", ".out.b01.kitprune-1-old"); }},
      {"first set aside and moved",
       [] {
         directories().rename("out.b01", ".out.b01.kitprune-1-old");
         directories().rename(".out.b01.kitprune-1", "out.b01");
       }},
      {"all moved, old contents left",
       [] {
         directories().exchange(".out.b01.kitprune-1", "out.b01");
         directories().exchange(".out.b02.kitprune-4", "out.b02");
         directories().rename(".out.b03.kitprune-2", "out.b03");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_record();
    c.cut();
    const Recovery recovery = recover_file_set("out");
    EXPECT_EQ(recovery.outcome, Recovery::Outcome::completed) << recovery.detail;
    expect_new_set();
    // A second look finds nothing left to do.
    EXPECT_EQ(recover_file_set("out").outcome, Recovery::Outcome::nothing);
    place_files();
  }
}

// A record that was cut short while it was written decided nothing: the old set stands and
// the staged files go.
TEST_F(RecoveryTest, RecordCutShortUndoesTheReplacement) {
  write_record();
  const std::string whole = read_file(".out.kitprune-commit");
  write_file(".out.kitprune-commit", whole.substr(0, whole.size() - 3));
  const Recovery recovery = recover_file_set("out");
  EXPECT_EQ(recovery.outcome, Recovery::Outcome::undone);
  EXPECT_EQ(files(), (std::vector<std::string>{"out.b01", "out.b02"}));
  EXPECT_EQ(read_file("out.b01"), "old b01");
}

std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// One entry line of a record: target, staging and aside names, the new file's identity (of
// `.out.b01.kitprune-1` as placed) and no old file.
std::string entry_line(const std::string& target, const std::string& staging,
                       const std::string& aside) {
  struct stat st;
  EXPECT_EQ(::stat(".out.b01.kitprune-1", &st), 0);
  return hex(target) + "\t" + hex(staging) + "\t" + hex(aside) + "\t" + std::to_string(st.st_dev) +
         " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_uid) + "\t0 0 0\n";
}

// A record names the set's own files in its own directory only: a record that names any
// other file, that cannot be read, or that is not of a version this program writes, moves
// nothing and removes nothing.
TEST_F(RecoveryTest, RecordNamingAnythingButTheSetsOwnFilesMovesNothing) {
  const std::string v2 = "kitprune commit 2\n";
  const std::string ok_staging = ".out.b01.kitprune-1";
  struct Case {
    const char* what;
    std::string record;
  };
  const Case cases[] = {
      {"a path outside the directory",
       v2 + entry_line("../etc/passwd", ok_staging, ok_staging + "-old") + "end\n"},
      {"a file of another set",
       v2 + entry_line("other.b01", ok_staging, ok_staging + "-old") + "end\n"},
      {"no extension of a set",
       v2 + entry_line("out.b07", ok_staging, ok_staging + "-old") + "end\n"},
      {"a slash in the name",
       v2 + entry_line("out.b01", "sub/" + ok_staging, "sub/" + ok_staging + "-old") + "end\n"},
      {"a NUL in the name",
       v2 + entry_line("out.b01", ok_staging + std::string(1, '\0') + "x", ok_staging + "-old") +
           "end\n"},
      {"a staging name of another file",
       v2 + entry_line("out.b01", ".out.b02.kitprune-4", ".out.b02.kitprune-4-old") + "end\n"},
      {"a staging name that is no hidden name",
       v2 + entry_line("out.b01", "kept", "kept-old") + "end\n"},
      {"an aside name of another file",
       v2 + entry_line("out.b01", ok_staging, "out.b02") + "end\n"},
      {"one target twice", v2 + entry_line("out.b01", ok_staging, ok_staging + "-old") +
                               entry_line("out.b01", ok_staging, ok_staging + "-old") + "end\n"},
      {"bad hex", "kitprune commit 2\nzz\t61\t62\t1 2 3 0\t0 0 0\nend\n"},
      {"no entry", "kitprune commit 2\nend\n"},
      {"an unknown version",
       "kitprune commit 9\n" + entry_line("out.b01", ok_staging, ok_staging + "-old") + "end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> before = files();
    write_file(".out.kitprune-commit", c.record);
    ::chmod(".out.kitprune-commit", 0600);
    const Recovery recovery = recover_file_set("out");
    EXPECT_EQ(recovery.outcome, Recovery::Outcome::cannot_complete) << recovery.detail;
    EXPECT_EQ(read_file("out.b01"), "old b01");
    EXPECT_EQ(read_file("out.b02"), "old b02");
    EXPECT_EQ(read_file(".out.b01.kitprune-1"), "new b01");
    ::unlink(".out.kitprune-commit");
    EXPECT_EQ(files(), before);
  }
}

// A record that others could have written, or that has a second name, is not obeyed: the
// outcome says so and nothing is touched, while the same record, private, is completed.
TEST_F(RecoveryTest, RecordThatOthersMayHaveWrittenIsNotObeyed) {
  struct Case {
    const char* what;
    void (*spoil)();
    Recovery::Outcome outcome;
  };
  const Case cases[] = {
      {"group may write it", [] { ::chmod(".out.kitprune-commit", 0620); },
       Recovery::Outcome::untrusted},
      {"others may write it", [] { ::chmod(".out.kitprune-commit", 0602); },
       Recovery::Outcome::untrusted},
      {"a second name", [] { ::link(".out.kitprune-commit", "second-name"); },
       Recovery::Outcome::untrusted},
      {"a symbolic link to it",
       [] {
         ::rename(".out.kitprune-commit", "elsewhere");
         ::symlink("elsewhere", ".out.kitprune-commit");
       },
       Recovery::Outcome::cannot_complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_record();
    c.spoil();
    const Recovery recovery = recover_file_set("out");
    EXPECT_EQ(recovery.outcome, c.outcome) << recovery.detail;
    EXPECT_EQ(read_file("out.b01"), "old b01");
    EXPECT_TRUE(file_exists(".out.b01.kitprune-1"));
    for (const char* name : {".out.kitprune-commit", "second-name", "elsewhere"}) ::unlink(name);
  }
  write_record();
  EXPECT_EQ(recover_file_set("out").outcome, Recovery::Outcome::completed);
  expect_new_set();
}

// As root: a record of another user is obeyed only when root says to trust its owner, and a
// staging file of a third user at a recorded name is never moved into place.
TEST_F(RecoveryTest, RecordOfAnotherUserNeedsTrustAndItsStagingFilesItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  write_record();
  ASSERT_EQ(::chown(".out.kitprune-commit", 4242, 4242), 0);
  Recovery recovery = recover_file_set("out");
  EXPECT_EQ(recovery.outcome, Recovery::Outcome::untrusted);
  EXPECT_NE(recovery.detail.find("user 4242"), std::string::npos) << recovery.detail;
  EXPECT_EQ(read_file("out.b01"), "old b01");

  // Trusted, its staging files must still be its owner's (here they are root's).
  recovery = recover_file_set("out", true);
  EXPECT_EQ(recovery.outcome, Recovery::Outcome::untrusted) << recovery.detail;
  EXPECT_NE(recovery.detail.find(".out.b01.kitprune-1"), std::string::npos) << recovery.detail;
  EXPECT_EQ(read_file("out.b01"), "old b01");
}

// The generation lines of a record: an old generation of two files to drop (its kept b01
// and description), and a new one kept (b01 and b02 at their kept names, a description).
GenerationPlan generation_lines(std::vector<StagedFile>& entries) {
  GenerationPlan plan;
  for (const char* name : {".out.b01.kitprune-prev", ".out.kitprune-prev"}) {
    FileInfo info;
    EXPECT_EQ(directories().stat_path(name, false, &info), 0) << name;
    plan.drops.push_back({name, info});
  }
  entries[0].kept = ".out.b01.kitprune-prev";
  entries[1].kept = ".out.b02.kitprune-prev";
  plan.keep = true;
  plan.description = ".out.kitprune-prev";
  plan.text = "the new description";
  return plan;
}

// Trusted, another user's record completes only what she could have done herself: every file
// at a name it moves, removes or writes (targets, staging, set-aside and kept names, the old
// generation it drops, the description and its staging name) is absent or hers, in a
// directory she may write. Where it would not be honoured, a refusal without trust does not
// advise it. The generation it settles is hers, the description root writes for her too.
TEST_F(RecoveryTest, TrustedRecordCompletesOnlyWhatItsOwnerCouldHaveDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  struct Case {
    const char* what;
    mode_t directory_mode;
    unsigned directory_owner;
    const char* not_hers;  // a file of the set left root's (nullptr: all hers)
    const char* named;     // the name the refusal gives; nullptr: completed
    bool generation;       // the record drops an old generation and keeps a new one
  };
  const Case cases[] = {
      {"her own directory", 0755, kHer, nullptr, nullptr, false},
      {"root's sticky directory, all files hers", 01777, 0, nullptr, nullptr, false},
      {"root's directory that all may write", 0777, 0, nullptr, nullptr, false},
      {"a target of root's in a sticky directory", 01777, 0, "out.b01", "out.b01", false},
      {"a target of root's where she may replace it", 0777, 0, "out.b02", "out.b02", false},
      {"a target of root's in her own directory", 0755, kHer, "out.b01", "out.b01", false},
      {"root's file at a set-aside name", 0755, kHer, ".out.b02.kitprune-4-old",
       ".out.b02.kitprune-4-old", false},
      {"a directory she may not write", 0755, 0, nullptr, "directory", false},
      {"a directory only a group may write", 0775, 0, nullptr, "directory", false},
      {"her generation dropped and kept", 01777, 0, nullptr, nullptr, true},
      {"root's kept file named to drop", 01777, 0, ".out.b01.kitprune-prev",
       ".out.b01.kitprune-prev", true},
      {"root's description named to drop", 01777, 0, ".out.kitprune-prev", ".out.kitprune-prev",
       true},
      {"root's file at a kept name", 01777, 0, ".out.b02.kitprune-prev", ".out.b02.kitprune-prev",
       true},
      {"root's file at the description's staging name", 01777, 0, ".out.kitprune-prev-new",
       ".out.kitprune-prev-new", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old generation stands before the file left root's is made, which may be one of it.
    if (c.generation) write_old_generation();
    if (c.not_hers != nullptr && !file_exists(c.not_hers)) write_file(c.not_hers, "root's");
    write_record(c.generation ? generation_lines(entries_) : GenerationPlan());
    for (const std::string& name : files()) {
      if (c.not_hers == nullptr || name != c.not_hers) {
        ASSERT_EQ(::chown(name.c_str(), kHer, kHer), 0);
      }
    }
    ASSERT_EQ(::chown(".", c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(::chmod(".", c.directory_mode), 0);
    const std::vector<std::string> before = files();

    const Recovery plain = recover_file_set("out");
    EXPECT_EQ(plain.outcome, Recovery::Outcome::untrusted);
    EXPECT_EQ(plain.detail.find("--trust-owner") != std::string::npos, c.named == nullptr)
        << plain.detail;
    expect_trusted(c.named, c.generation, before);
    ASSERT_EQ(::chmod(".", 0700), 0);
    ASSERT_EQ(::chown(".", 0, 0), 0);
    for (const std::string& name : files()) ::unlink(name.c_str());
    place_files();
  }
}

// A set whose files are all other inodes than its record names (a copy: cp -a, a restore) is
// neither completed nor declared as it was: nothing is touched, the record stays, and the
// reason says so. The same states in place are completed or undone.
TEST_F(RecoveryTest, CopyOfASetMatchesNeitherIdentityAndIsNotTouched) {
  struct Case {
    const char* what;
    void (*cut)();
    Recovery::Outcome in_place;
  };
  const Case cases[] = {
      {"nothing moved", [] {}, Recovery::Outcome::completed},
      {"first exchanged", [] { directories().exchange(".out.b01.kitprune-1", "out.b01"); },
       Recovery::Outcome::completed},
      {"first set aside only", [] { directories().rename("out.b01", ".out.b01.kitprune-1-old"); },
       Recovery::Outcome::completed},
      {"all moved, old contents left",
       [] {
         directories().exchange(".out.b01.kitprune-1", "out.b01");
         directories().exchange(".out.b02.kitprune-4", "out.b02");
         directories().rename(".out.b03.kitprune-2", "out.b03");
       },
       Recovery::Outcome::completed},
      {"given up before a move, the new files gone",
       [] {
         for (const char* name :
              {".out.b01.kitprune-1", ".out.b02.kitprune-4", ".out.b03.kitprune-2"})
           directories().remove(name);
       },
       Recovery::Outcome::undone},
  };
  for (const Case& c : cases) {
    for (const bool copied : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (copied ? ", copied" : ", in place"));
      write_record();
      c.cut();
      const std::vector<int> held = copied ? copy_every_file() : std::vector<int>();
      const std::map<std::string, std::string> before = contents();
      const Recovery recovery = recover_file_set("out");
      if (!copied) {
        EXPECT_EQ(recovery.outcome, c.in_place) << recovery.detail;
      } else {
        EXPECT_EQ(recovery.outcome, Recovery::Outcome::cannot_complete) << recovery.detail;
        EXPECT_NE(recovery.detail.find("the set's files are not the ones its record names"),
                  std::string::npos)
            << recovery.detail;
        EXPECT_EQ(contents(), before);
      }
      for (const std::string& name : files()) ::unlink(name.c_str());
      for (const int fd : held) ::close(fd);
      place_files();
    }
  }
}

// A target that someone replaced after the crash is not overwritten.
TEST_F(RecoveryTest, TargetChangedSinceIsNotReplaced) {
  write_record();
  // The old file kept under another name, so that the new one cannot reuse its inode.
  ASSERT_EQ(::rename("out.b02", "kept"), 0);
  write_file("out.b02", "someone else's");
  const Recovery recovery = recover_file_set("out");
  EXPECT_EQ(recovery.outcome, Recovery::Outcome::cannot_complete);
  EXPECT_NE(recovery.detail.find("out.b02"), std::string::npos) << recovery.detail;
  EXPECT_EQ(read_file("out.b02"), "someone else's");
}

// The look names the record, each leftover, and for each entry of the record what stands at
// its target, staging and set-aside names.
TEST_F(RecoveryTest, LooksAtTheSetWithoutChangingIt) {
  write_record();
  directories().exchange(".out.b01.kitprune-1", "out.b01");
  write_file(".out.b04.kitprune-9-old", "left");
  write_file(".out.b04.kitprune", "not ours");
  // Another file at a set-aside name, and the new file of out.b02 gone.
  write_file(".out.b03.kitprune-2-old", "someone's");
  ::unlink(".out.b02.kitprune-4");
  const std::vector<std::string> before = files();
  const std::vector<Unfinished> found = unfinished_work_of("out");
  std::vector<std::string> lines;
  for (const Unfinished& finding : found) {
    if (finding.kind != Unfinished::Kind::leftover) lines.push_back(finding.text);
  }
  const std::string record = ".out.kitprune-commit";
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "unfinished replacement of the set, recorded in " + record +
                    "; it cannot be completed: the set's files are not the ones its record "
                    "names: the new file of out.b02 is gone",
                "in " + record +
                    ": out.b01 (target): recorded new; .out.b01.kitprune-1 (staging): recorded "
                    "old; .out.b01.kitprune-1-old (aside): absent",
                "in " + record +
                    ": out.b02 (target): recorded old; .out.b02.kitprune-4 (staging): absent; "
                    ".out.b02.kitprune-4-old (aside): absent",
                "in " + record +
                    ": out.b03 (target): absent; .out.b03.kitprune-2 (staging): recorded new; "
                    ".out.b03.kitprune-2-old (aside): other",
            }));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(read_file("out.b02"), "old b02");
}

// A record name that cannot be opened (no descriptor left) speaks of a record only where one
// stands: on a clean set nothing was left, and the run goes on to meet the true reason itself.
TEST_F(RecoveryTest, RecordThatCannotBeOpenedIsOneOnlyWhereItStands) {
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "a record stands" : "no record");
    if (recorded) write_record();
    fs_.fail_operation("open_no_follow", 1, EMFILE);
    const Recovery recovery = recover_file_set("out");
    fs_.fail_operation("", 0, 0);
    if (recorded) {
      EXPECT_EQ(recovery.outcome, Recovery::Outcome::cannot_complete);
      EXPECT_EQ(recovery.detail, "Too many open files: reading .out.kitprune-commit");
    } else {
      EXPECT_EQ(recovery.outcome, Recovery::Outcome::nothing) << recovery.detail;
    }
  }
}

}  // namespace
}  // namespace kitprune
