#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "records/record_file.h"
#include "support/fault_platform.h"
#include "support/record_test_support.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using testing::exit_status_of;
using testing::HeldByChild;

class ScratchFileTest : public testing::RecordTest {
 protected:
  ~ScratchFileTest() override {
    for (const std::string& name : variables_) unsetenv(name.c_str());
    fs_.clear_interrupt();
  }
  void set_variable(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    variables_.push_back(name);
  }
  std::string take_output() {
    std::string text = output();
    fs_.output.clear();
    return text;
  }
  // Makes the scratch file of channel 40 over a leftover at FOR040, on a platform that lets
  // another process race the making: the name is refused, and what that process put there
  // stays as it put it.
  void expect_refused_leaving(FaultPlatform* racing, const std::string& left_there) {
    write_file("FOR040", "left");
    set_platform(racing->pieces());
    const bool created = create_scratch_file(40, 82);
    set_platform(fs_.pieces());
    EXPECT_FALSE(created);
    EXPECT_EQ(take_output(), "Cannot open scratch file\r\n");
    EXPECT_EQ(testing::open_channel_count(), 0);
    EXPECT_EQ(read_file("FOR040"), left_there);
  }

 private:
  std::vector<std::string> variables_;
};

std::string numbered(int k, int length) {
  return testing::record("record " + std::to_string(k), static_cast<std::size_t>(length));
}

void write_records(int channel, int count) {
  const int length = record_length_of(channel);
  for (int k = 1; k <= count; ++k) {
    const std::string r = numbered(k, length);
    write_record(channel, k, r.data(), length);
  }
}

TEST_F(ScratchFileTest, NamedAfterItsChannelAndDeletedWhenClosed) {
  for (int channel : {40, 41, 50, 51, 7}) {
    SCOPED_TRACE(channel);
    char expected[8];
    std::snprintf(expected, sizeof expected, "FOR%03d", channel);
    ASSERT_TRUE(create_scratch_file(channel, 82));
    std::string name;
    ASSERT_TRUE(file_name_of(channel, &name));
    EXPECT_EQ(name, expected);
    EXPECT_EQ(record_length_of(channel), 82);
    write_records(channel, 300);  // beyond one block, so part of it is on disk
    EXPECT_TRUE(file_exists(expected));
    std::string r(82, ' ');
    EXPECT_EQ(read_record(channel, 300, r.data(), 82, OnFailure::give_status), 0);
    EXPECT_EQ(r, numbered(300, 82));
    EXPECT_EQ(close_record_file(channel), 0);
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
  EXPECT_EQ(output(), "");
}

TEST_F(ScratchFileTest, LeftoverOfAnEndedRunIsReplacedByAnEmptyFile) {
  write_file("FOR040", std::string(5 * 82, 'L'));
  ASSERT_TRUE(create_scratch_file(40, 82));
  std::string r(82, ' ');
  EXPECT_EQ(read_record(40, 1, r.data(), 82, OnFailure::give_status), kNoRecord);
  write_records(40, 1);
  EXPECT_EQ(close_record_file(40), 0);
  EXPECT_FALSE(file_exists("FOR040"));
  EXPECT_EQ(output(), "");
}

// Every way the process can end removes the scratch files still open, also one that a copy
// has filled and one named by the environment.
TEST_F(ScratchFileTest, GoneAfterEveryKindOfEnd) {
  struct End {
    const char* what;
    std::function<void()> end;
    std::string line_start;
  };
  const End ends[] = {
      {"normal end", [] { end_process(0); }, ""},
      {"failure stop", [] { stop_with_text("1"); }, "1\r\n"},
      {"error stop of a failed read",
       [] {
         char r[4];
         read_record(40, 9999, r, 4, OnFailure::error_stop);
       },
       "*ERR* IO-09 "},
      {"end of the input",
       [] {
         FixedText answer(10);
         read_line(answer);
       },
       "*ERR* IO-09 "},
      {"interrupt",
       [this] {
         fs_.interrupt_at_call(1, SIGINT);
         write_records(40, 5000);
       },
       "*ERR* KO-02 interrupted by SIGINT\r\n"},
  };
  const int expected_status[] = {0, 255, 255, 255, 255};
  write_file("source.b01", std::string(7 * 82, 'S'));
  set_variable("51", "named-by-environment");
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    const End& e = ends[i];
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(create_scratch_file(40, 82));
    write_records(40, 3);
    ASSERT_TRUE(create_scratch_file(41, 249));
    ASSERT_TRUE(open_record_file("source.b01", 30, 82, Opening::existing));
    ASSERT_EQ(copy_record_file(30, 41), 0);
    ASSERT_EQ(close_record_file(30), 0);
    ASSERT_TRUE(create_scratch_file(51, 16));
    write_records(51, 2000);
    EXPECT_TRUE(file_exists("FOR041"));
    EXPECT_TRUE(file_exists("named-by-environment"));
    set_input("");

    EXPECT_EQ(exit_status_of(e.end), expected_status[i]);
    fs_.clear_interrupt();
    const std::string shown = take_output();
    EXPECT_EQ(shown.rfind(e.line_start, 0), 0u) << shown;
    EXPECT_EQ(files(), std::vector<std::string>{"source.b01"});
    EXPECT_EQ(testing::open_channel_count(), 0);
  }
}

TEST_F(ScratchFileTest, TwoLiveUsersOfOneNameAreRefused) {
  // The same process: channel 41 named by the environment after channel 40's file.
  set_variable("41", "FOR040");
  ASSERT_TRUE(create_scratch_file(40, 82));
  write_records(40, 4);
  EXPECT_FALSE(create_scratch_file(41, 82));
  EXPECT_EQ(take_output(), "Cannot open scratch file\r\n");
  std::string name;
  EXPECT_FALSE(file_name_of(41, &name));
  std::string r(82, ' ');
  EXPECT_EQ(read_record(40, 4, r.data(), 82, OnFailure::give_status), 0);
  EXPECT_EQ(r, numbered(4, 82));
  EXPECT_EQ(close_record_file(40), 0);
  EXPECT_FALSE(file_exists("FOR040"));

  // Another live run holds the scratch file of channel 40: its data stays untouched.
  write_file("FOR040", "another run's data");
  {
    HeldByChild other_run("FOR040", O_RDWR, /*lock=*/true);
    ASSERT_TRUE(other_run.holding());
    EXPECT_FALSE(create_scratch_file(40, 82));
    EXPECT_EQ(take_output(), "Cannot open scratch file\r\n");
    EXPECT_EQ(read_file("FOR040"), "another run's data");
  }
  // Once that run has gone, its file is a leftover.
  EXPECT_TRUE(create_scratch_file(40, 82));
  EXPECT_EQ(close_record_file(40), 0);
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// A scratch file that cannot be set up does not stay behind, unless it was there before and
// is not this run's to delete.
TEST_F(ScratchFileTest, FailedCreationLeavesNoFileOfItsOwn) {
  struct Case {
    const char* operation;
    bool leftover;
    bool file_remains;
  };
  // A leftover is looked at through a descriptor of it, and removed before a new file is
  // made: a failure before the removal leaves it, one after leaves nothing.
  const Case cases[] = {
      {"create_new", false, false}, {"lock_exclusive", false, false},
      {"stat_open", false, false},  {"open_no_follow", true, true},
      {"stat_open", true, true},    {"lock_exclusive", true, true},
      {"remove", true, true},       {"stat_path", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.leftover ? ", leftover present" : ", new name"));
    ::unlink("FOR040");
    if (c.leftover) write_file("FOR040", "leftover");
    fs_.fail_operation(c.operation, 1, EIO);
    EXPECT_FALSE(create_scratch_file(40, 82));
    fs_.fail_operation("", 0, 0);
    EXPECT_EQ(take_output(), "Cannot open scratch file\r\n");
    EXPECT_EQ(file_exists("FOR040"), c.file_remains);
    EXPECT_EQ(testing::open_channel_count(), 0);
  }
}

// A name from the environment is used as it stands, but never one that would make the
// scratch file (deleted at the end) one of the set files or something not a file at all.
TEST_F(ScratchFileTest, NameFromTheEnvironment) {
  write_file("envset.b01", "principal data");
  reserve_file_name("envset.b01");
  reserve_file_name("envnew.b02");
  ASSERT_EQ(mkdir("a-directory", 0755), 0);
  ASSERT_EQ(mkfifo("a-fifo", 0644), 0);
  struct Case {
    const char* what;
    std::string value;
    bool opens;
  };
  const Case cases[] = {
      {"a plain name", "my-scratch", true},
      {"a name in a subdirectory", "a-directory/inner", true},
      {"a reserved set file", "envset.b01", false},
      {"a reserved set file spelled otherwise", "./envset.b01", false},
      {"a reserved set file not yet written", "envnew.b02", false},
      {"a directory", "a-directory", false},
      {"a FIFO", "a-fifo", false},
      {"an empty value", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_variable("40", c.value);
    const std::vector<std::string> before = files();
    ASSERT_EQ(create_scratch_file(40, 56), c.opens);
    if (c.opens) {
      EXPECT_EQ(take_output(), "");
      std::string name;
      ASSERT_TRUE(file_name_of(40, &name));
      EXPECT_EQ(name, c.value);
      write_records(40, 2);
      EXPECT_TRUE(file_exists(c.value));
      EXPECT_FALSE(file_exists("FOR040"));
      EXPECT_EQ(close_record_file(40), 0);
      EXPECT_FALSE(file_exists(c.value));
    } else {
      EXPECT_EQ(take_output(), "Cannot open scratch file\r\n");
      EXPECT_EQ(testing::open_channel_count(), 0);
    }
    EXPECT_EQ(files(), before);
  }
  EXPECT_EQ(read_file("envset.b01"), "principal data");
  EXPECT_FALSE(file_exists("envnew.b02"));
}

// Nor the name of a hidden file of any set, this run's or another's, wherever the name leads
// (judged by its form): a scratch file there would delete a kept generation, a record or a
// lock at the end.
TEST_F(ScratchFileTest, NameOfAnySetsHiddenFileIsRefused) {
  ASSERT_EQ(mkdir("a-directory", 0755), 0);
  for (const char* hidden : {".envset.b01.kitprune-prev", ".envset.kitprune-prev",
                             ".envset.kitprune-commit", "a-directory/.other.b02.kitprune-prev"}) {
    write_file(hidden, "kept");
  }
  const struct {
    const char* value;
    bool opens;
  } cases[] = {
      {".notes.kitprune-preview", true},  // like a hidden name, but not of its form
      {"envset.kitprune-1", true},
      {".envset.b01.kitprune-prev", false},  // a kept file
      {".envset.kitprune-prev", false},      // a description
      {".envset.kitprune-prev-new", false},  // its temporary name
      {".envset.b03.kitprune-prev-old", false},
      {".envset.b01.kitprune-7", false},  // staging and set-aside names
      {".envset.b01.kitprune-7-old", false},
      {".envset.kitprune-commit", false},
      {".envset.kitprune-lock", false},
      {"a-directory/../a-directory/.other.b02.kitprune-prev", false},
      {"../.elsewhere.b01.kitprune-prev", false},  // another directory's set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set_variable("40", c.value);
    const std::vector<std::string> before = files();
    ASSERT_EQ(create_scratch_file(40, 56), c.opens);
    if (c.opens) {
      EXPECT_EQ(close_record_file(40), 0);
    } else {
      EXPECT_EQ(take_output(), "Cannot open scratch file\r\n");
    }
    EXPECT_EQ(files(), before);
  }
  EXPECT_EQ(read_file(".envset.b01.kitprune-prev"), "kept");
  EXPECT_EQ(read_file("a-directory/.other.b02.kitprune-prev"), "kept");
}

// A symbolic link planted at the scratch name is not followed: what it points at is neither
// written nor deleted.
TEST_F(ScratchFileTest, SymbolicLinkAtTheNameIsNotFollowed) {
  for (const char* name : {"FOR040", "linked-scratch"}) {
    SCOPED_TRACE(name);
    set_variable("40", name);
    write_file("victim", "precious");
    ASSERT_EQ(symlink("victim", name), 0);
    if (create_scratch_file(40, 82)) {
      write_records(40, 300);
      EXPECT_EQ(close_record_file(40), 0);
    } else {
      EXPECT_EQ(take_output(), "Cannot open scratch file\r\n");
    }
    EXPECT_EQ(read_file("victim"), "precious");
    ::unlink(name);
  }
}

// Another run clears the leftover at the name and a third makes its own file there, all
// between this run's open and its lock: the name is no longer this run's.
TEST_F(ScratchFileTest, ALeftoverClearedBeforeTheLockIsNotUsed) {
  class ClearedBeforeTheLock : public FaultPlatform {
   public:
    using FaultPlatform::FaultPlatform;
    int lock_exclusive(int fd) override {
      ::unlink("FOR040");
      const int other = ::open("FOR040", O_RDWR | O_CREAT | O_EXCL, 0600);
      (void)!::write(other, "a third run's", 13);
      ::close(other);
      return FaultPlatform::lock_exclusive(fd);
    }
  };
  ClearedBeforeTheLock racing(fs_.pieces());
  expect_refused_leaving(&racing, "a third run's");
}

// A file planted at the name between the removal of a leftover and the making of the new
// file is neither used nor removed: the name is refused.
TEST_F(ScratchFileTest, AFilePlantedAfterTheLeftoverWentIsNotUsed) {
  class PlantedAfterTheRemoval : public FaultPlatform {
   public:
    using FaultPlatform::FaultPlatform;
    int remove(const std::string& path) override {
      const int error = FaultPlatform::remove(path);
      if (path == "FOR040" && !planted_) {
        planted_ = true;
        const int other = ::open("FOR040", O_RDWR | O_CREAT | O_EXCL, 0666);
        (void)!::write(other, "planted", 7);
        ::close(other);
      }
      return error;
    }

   private:
    bool planted_ = false;
  };
  PlantedAfterTheRemoval racing(fs_.pieces());
  expect_refused_leaving(&racing, "planted");
}

// What killed runs left at the four scratch names goes at the end of a run; anything that
// may belong to a live run or to the user stays.
TEST_F(ScratchFileTest, StaleLeftoversGoAndEverythingElseStays) {
  forget_reserved_file_names();
  for (const char* name : {"FOR040", "FOR041", "FOR050", "FOR051"}) write_file(name, "left");
  remove_stale_scratch_files();
  EXPECT_EQ(files(), std::vector<std::string>{});

  write_file("FOR040", "a live run's copy");
  HeldByChild live_run("FOR040", O_RDWR, /*lock=*/true);
  ASSERT_TRUE(live_run.holding());
  write_file("kept", "the user's");
  ASSERT_EQ(symlink("kept", "FOR041"), 0);
  write_file("linked", "the user's too");
  ASSERT_EQ(link("linked", "FOR050"), 0);
  ASSERT_EQ(mkdir("FOR051", 0755), 0);
  remove_stale_scratch_files();
  EXPECT_EQ(files(),
            (std::vector<std::string>{"FOR040", "FOR041", "FOR050", "FOR051", "kept", "linked"}));
  EXPECT_EQ(read_file("FOR040"), "a live run's copy");
  EXPECT_EQ(read_file("kept"), "the user's");
  EXPECT_EQ(read_file("FOR050"), "the user's too");
}

TEST_F(ScratchFileTest, NamesFromTheEnvironmentAreClearedOnlyWhereThisRunUsedThem) {
  forget_reserved_file_names();
  set_variable("40", "mine40");
  set_variable("50", "mine50");
  write_file("mine40", "the user's");
  write_file("mine50", "left by a run");
  write_file("FOR050", "not a name of this run");
  ASSERT_TRUE(create_scratch_file(50, 82));
  EXPECT_EQ(close_record_file(50), 0);
  write_file("mine50", "left by a run");  // as a killed run with the same name would
  remove_stale_scratch_files();
  EXPECT_EQ(files(), (std::vector<std::string>{"FOR050", "mine40"}));
  // A name of either set is never cleared, whatever it holds.
  unsetenv("50");
  reserve_file_name("FOR050");
  remove_stale_scratch_files();
  EXPECT_EQ(files(), (std::vector<std::string>{"FOR050", "mine40"}));
  forget_reserved_file_names();
  remove_stale_scratch_files();
  EXPECT_EQ(files(), (std::vector<std::string>{"mine40"}));
}

// As root, only a directory without write permission for the process shows the failure.
TEST_F(ScratchFileTest, UnwritableDirectoryGivesTheMessage) {
  ASSERT_EQ(mkdir("locked", 0555), 0);
  take_output();
  EXPECT_TRUE(testing::without_dac_override([this] {
    if (chdir("locked") != 0) return false;
    return !create_scratch_file(40, 82) && take_output() == "Cannot open scratch file\r\n" &&
           testing::open_channel_count() == 0;
  }));
  EXPECT_EQ(files(), std::vector<std::string>{"locked"});
}

}  // namespace
}  // namespace kitprune
