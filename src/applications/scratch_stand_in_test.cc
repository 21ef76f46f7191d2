// The scratch copies that read their principal files until they are first written, and the
// search that reads whole records in large blocks: whatever a run does with them, it must
// see the records that a real copy of the principal files gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "applications/application_records.h"
#include "applications/command_records.h"
#include "base/text.h"
#include "records/record_file.h"
#include "records/staged_files.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using ::kitprune::testing::record;
using ::kitprune::testing::RecordTest;

std::string application(int number, const std::string& name) {
  char field[8];
  std::snprintf(field, sizeof field, "%4d", number);
  return record("#1" + std::string(field) + record(name, 20) + "further text", kB01Length);
}

std::string command(const std::string& name, int kind, int owner) {
  char fields[32];
  std::snprintf(fields, sizeof fields, "%4d    %4d", kind, owner);
  return record(record(name, 96) + fields, kB02Length);
}

std::string joined(const std::vector<std::string>& records) {
  std::string bytes;
  for (const std::string& r : records) bytes += r;
  return bytes;
}

// Applications APP00001 on, numbered 1 to 9000 over and over, `count` of them.
std::vector<std::string> applications(int count) {
  std::vector<std::string> records;
  for (int i = 1; i <= count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "APP%05d", i);
    records.push_back(application((i - 1) % 9000 + 1, name));
  }
  return records;
}

// A header that counts the commands, then commands of the applications 1 to 5 and of none.
std::vector<std::string> commands() {
  std::vector<std::string> records = {record("  10", kB02Length)};
  for (int i = 1; i <= 9; ++i) {
    records.push_back(command("CMD" + std::to_string(i), i % 3 == 0 ? 1 : 25, i % 5 + 1));
  }
  return records;
}

// One step of a run on the scratch copies.
struct Step {
  enum class Kind { remove, remove_last_of_command_line, write, cut, replace_principal } kind;
  std::string name;  // remove: the application; write: the record's text
  int record = 0;    // write: the record number; cut: the records kept
};

struct StandInCase {
  const char* what;
  std::vector<Step> steps;
};

using Kind = Step::Kind;

class ScratchStandInTest : public RecordTest {
 protected:
  // The two scratch copies of a run, filled from apps.b01 and cmds.b02: read from them where
  // they stand, or (real_copy) copied into the scratch files as a copy of old did.
  void make_scratch_copies(bool real_copy) {
    ASSERT_TRUE(create_scratch_file(kApplicationsScratch, kB01Length));
    ASSERT_TRUE(create_scratch_file(kCommandsScratch, kB02Length));
    for (const auto& [name, scratch, length] :
         {std::tuple{"apps.b01", kApplicationsScratch, kB01Length},
          std::tuple{"cmds.b02", kCommandsScratch, kB02Length}}) {
      ASSERT_TRUE(open_record_file(name, kPrincipalChannel, length, Opening::existing));
      ASSERT_EQ(real_copy ? copy_record_file(kPrincipalChannel, scratch)
                          : take_as_scratch_copy(kPrincipalChannel, scratch),
                0);
      close_record_file(kPrincipalChannel);
    }
  }

  // A temporary copy made as the run makes its last removal's: a new file of its owner's at a
  // staging name beside the output file, lent to the channel.
  void lend_temporary(int channel, const std::string& target, int record_length) {
    auto file = std::make_shared<LentFile>();
    file->name = target;
    file->path = staging_path_for(target, 1);
    int fd = -1;
    ASSERT_EQ(file_system().create_new(file->path, 0600, &fd), 0);
    file->fd.reset(fd);
    open_lent_file(channel, file, record_length);
    lent_.push_back(file);
  }
  // What the owner of the lent files does when it gives them up: each that stands goes.
  void give_up_lent_files() {
    for (const std::shared_ptr<LentFile>& file : lent_) {
      if (file->removed) continue;
      file->fd.reset();
      EXPECT_TRUE(file_exists(file->path)) << file->path;
      ::unlink(file->path.c_str());
    }
    lent_.clear();
  }
  // The last removal of a command line: its temporary copies are lent files.
  void remove_last(const Step& step, std::vector<std::string>* seen) {
    int number = -1, status = -1, matching = 0;
    if (find_record_to_remove(kApplicationsScratch, kApplicationMarker, step.name, &number, &status,
                              &matching)) {
      lend_temporary(kApplicationsTemporary, "out.b01", kB01Length);
      remove_found_record(kApplicationsScratch, kApplicationsTemporary, kApplicationMarker,
                          step.name, matching, &status);
    }
    seen->push_back("b01 " + std::to_string(status) + " " + std::to_string(number));
    if (status == 0) {
      lend_temporary(kCommandsTemporary, "out.b02", kB02Length);
      remove_commands_into(kCommandsScratch, kCommandsTemporary, number, &status);
      seen->push_back("b02 " + std::to_string(status));
    }
  }

  // One step on the scratch copies; what it gives goes to *seen.
  void take_step(const Step& step, std::vector<std::string>* seen) {
    switch (step.kind) {
      case Kind::remove_last_of_command_line:
        remove_last(step, seen);
        break;
      case Kind::remove: {
        int number = -1, status = -1;
        remove_application_record(kApplicationsScratch, kApplicationsTemporary, kApplicationMarker,
                                  step.name, &number, &status);
        seen->push_back("b01 " + std::to_string(status) + " " + std::to_string(number));
        if (status == 0) {
          remove_application_commands(kCommandsScratch, kCommandsTemporary, number, &status);
          seen->push_back("b02 " + std::to_string(status));
        }
        break;
      }
      case Kind::write:
        write_record(kApplicationsScratch, step.record, FixedText(step.name, kB01Length));
        break;
      case Kind::cut:
        cut_record_file(kApplicationsScratch, static_cast<std::uint64_t>(step.record) * kB01Length);
        break;
      case Kind::replace_principal:
        // A new, empty file takes the principal's name, as the output of an in-place
        // run does: the scratch copies must let go of the old one and keep its records.
        ASSERT_TRUE(open_record_file("apps.b01", kOutputChannel, kB01Length, Opening::new_file));
        close_record_file(kOutputChannel);
        ASSERT_TRUE(open_record_file("cmds.b02", kOutputChannel, kB02Length, Opening::new_file));
        close_record_file(kOutputChannel);
        EXPECT_EQ(records_of(kApplicationsScratch).size(), 4000u);
        break;
    }
  }

  std::vector<std::string> records_of(int channel) {
    std::vector<std::string> records;
    FixedText buffer(static_cast<std::size_t>(record_length_of(channel)));
    for (int k = 1; read_record(channel, k, buffer, OnFailure::give_status) == kDone; ++k) {
      records.push_back(buffer.str());
    }
    return records;
  }

  std::vector<std::shared_ptr<LentFile>> lent_;
};

// Each case runs twice, once on scratch copies that read the principal files and once on
// real copies: every status, number and record must be the same, and the principal files
// stay as they were.
TEST_F(ScratchStandInTest, GivesWhatARealCopyGivesOverATableOfRuns) {
  const StandInCase cases[] = {
      {"nothing removed", {}},
      {"one removal, prompted", {{Kind::remove, "APP00002"}}},
      {"one removal, the command line's", {{Kind::remove_last_of_command_line, "APP00003"}}},
      {"a name not found, then one found",
       {{Kind::remove, "NOSUCH"}, {Kind::remove_last_of_command_line, "APP00005"}}},
      {"the first record, then the last", {{Kind::remove, "APP00001"}, {Kind::remove, "APP04000"}}},
      {"three, the last of a command line's",
       {{Kind::remove, "APP00009"},
        {Kind::remove, "APP03500"},
        {Kind::remove_last_of_command_line, "APP00004"}}},
      {"a record written before any removal",
       {{Kind::write, "#1  77WRITTEN", 3}, {Kind::remove, "WRITTEN"}}},
      {"a record written after a removal",
       {{Kind::remove, "APP00004"}, {Kind::write, "#1  78WRITTEN", 2}}},
      {"cut before any removal", {{Kind::cut, "", 2000}, {Kind::remove, "APP01999"}}},
      {"the principal files replaced under the scratch copies",
       {{Kind::replace_principal, ""}, {Kind::remove, "APP00002"}}},
  };
  // Over 256 KiB of applications: the search reads them in more than one piece.
  const std::string apps = joined(applications(4000));
  const std::string cmds = joined(commands());
  for (const StandInCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> outcome[2];
    for (const bool real_copy : {true, false}) {
      write_file("apps.b01", apps);
      write_file("cmds.b02", cmds);
      std::vector<std::string>& seen = outcome[real_copy ? 0 : 1];
      make_scratch_copies(real_copy);
      if (!real_copy) {
        // The scratch files are made as always, and stay empty until written.
        EXPECT_TRUE(file_exists("FOR040"));
        EXPECT_EQ(read_file("FOR040"), "");
        EXPECT_EQ(read_file("FOR041"), "");
      }
      for (const Step& step : c.steps) {
        take_step(step, &seen);
      }
      for (const int channel : {kApplicationsScratch, kCommandsScratch}) {
        for (const std::string& r : records_of(channel)) seen.push_back(r);
      }
      if (c.steps.empty() || c.steps[0].kind != Kind::replace_principal) {
        EXPECT_EQ(read_file("apps.b01"), apps);
        EXPECT_EQ(read_file("cmds.b02"), cmds);
      }
      EXPECT_EQ(output(), "");
      close_record_file(kApplicationsScratch, Disposition::remove);
      close_record_file(kCommandsScratch, Disposition::remove);
      close_record_file(kApplicationsTemporary, Disposition::remove);
      close_record_file(kCommandsTemporary, Disposition::remove);
      // The next run starts with no lent file of the last one.
      give_up_lent_files();
    }
    EXPECT_EQ(outcome[1], outcome[0]);
  }
}

// A principal file cut short inside its last record fails the scratch copy as the copy
// fails, and the scratch copy holds the whole records only.
TEST_F(ScratchStandInTest, ARecordCutShortFailsAsTheCopyDoes) {
  const std::vector<std::string> apps = applications(3);
  write_file("apps.b01", joined(apps) + "#1   9CUT");
  ASSERT_TRUE(create_scratch_file(kApplicationsScratch, kB01Length));
  ASSERT_TRUE(open_record_file("apps.b01", kPrincipalChannel, kB01Length, Opening::existing));
  EXPECT_EQ(take_as_scratch_copy(kPrincipalChannel, kApplicationsScratch), 1);
  EXPECT_EQ(records_of(kApplicationsScratch), apps);
  FixedText buffer(kB01Length);
  EXPECT_EQ(read_record(kApplicationsScratch, 4, buffer, OnFailure::give_status), kNoRecord);
}

// The search for one name among 10,000 applications (about three large reads' worth): it
// must find a record wherever a read ends, compare all 20 columns of the name, take the first
// of two matches, pass over a match whose number does not decode, and stop at the end of the
// application run.
TEST_F(ScratchStandInTest, SearchFindsANameWhereverTheReadsEnd) {
  std::vector<std::string> apps = applications(10000);
  // 256 KiB hold 3196 records of 82 bytes: records 3196 and 3197 lie on either side of the
  // end of the first read, 6392 and 6393 of the second.
  apps[3196 - 1] = application(31, "EDGE-BEFORE");
  apps[3197 - 1] = application(32, "EDGE-AFTER");
  apps[6393 - 1] = application(33, "  SECOND-EDGE");
  apps[100 - 1] = application(41, "ABCDEFGHIJKLMNOPQRSX");
  apps[9000 - 1] = application(42, "ABCDEFGHIJKLMNOPQRST");
  apps[200 - 1] = application(51, "TWIN");
  apps[7000 - 1] = application(52, "TWIN");
  apps[300 - 1] = record("#1  X9HIDDEN", kB01Length);
  apps[8000 - 1] = application(53, "HIDDEN");
  apps[9500 - 1] = record("no marker", kB01Length);
  apps[9600 - 1] = application(54, "BEHIND");
  struct Case {
    const char* name;
    int record;  // 0: not found
    int number;
  };
  const Case cases[] = {
      {"APP00001", 1, 1},
      {"APP09499", 9499, 9499 % 9000},
      {"EDGE-BEFORE", 3196, 31},
      {"EDGE-AFTER", 3197, 32},
      {"SECOND-EDGE", 6393, 33},
      {"ABCDEFGHIJKLMNOPQRST", 9000, 42},
      {"ABCDEFGHIJKLMNOPQRSX", 100, 41},
      {"ABCDEFGHIJKLMNOPQRS", 0, 0},
      {"TWIN", 200, 51},
      {"HIDDEN", 8000, 53},
      {"BEHIND", 0, 0},
      {"APP09700", 0, 0},
      {"NOSUCH", 0, 0},
  };
  write_file("apps.b01", joined(apps));
  for (const bool stand_in : {false, true}) {
    SCOPED_TRACE(stand_in ? "scratch copy reading the principal" : "record file");
    if (stand_in) {
      ASSERT_TRUE(create_scratch_file(kApplicationsScratch, kB01Length));
      ASSERT_TRUE(open_record_file("apps.b01", kPrincipalChannel, kB01Length, Opening::existing));
      ASSERT_EQ(take_as_scratch_copy(kPrincipalChannel, kApplicationsScratch), 0);
    } else {
      ASSERT_TRUE(
          open_record_file("apps.b01", kApplicationsScratch, kB01Length, Opening::existing));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int number = -1;
      EXPECT_EQ(find_application_record(kApplicationsScratch, kApplicationMarker, c.name, &number),
                c.record);
      EXPECT_EQ(number, c.number);
    }
    // The record file is kept; the scratch file goes.
    close_record_file(kApplicationsScratch);
  }
}

}  // namespace
}  // namespace kitprune
