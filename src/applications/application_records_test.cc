#include "applications/application_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "records/record_file.h"
#include "support/test_env.h"

namespace kitprune {
namespace {

using ::kitprune::testing::record;
using ::kitprune::testing::RecordTest;

// Columns 3-82 of an application record: the number field right-aligned in 4 columns, a
// 20-column name and the further text.
std::string listed(const std::string& number, const std::string& name,
                   const std::string& further = "") {
  // number may have at most 4 characters, because the subtraction is unsigned and would wrap. "12"
  // gets two blanks in front, and an empty number gives four blanks, which the number field reads
  // as 0.
  return std::string(4 - number.size(), ' ') + number + record(name, 20) + further;
}

// A whole record: marker in columns 1-2, number in 3-6, name in 7-26, further text from 27 on. The
// further text has room for 56 characters, since 2 + 4 + 20 + 56 = 82.
std::string application(const std::string& number, const std::string& name,
                        const std::string& further = "") {
  return record("#1" + listed(number, name, further), kB01Length);
}

// The text starts in column 1, so the caller decides what stands where the marker is looked for.
// "XX   5EDITOR" has a number and a name in the right columns and still is no application record.
std::string other(const std::string& text) { return record(text, kB01Length); }

// Nothing separates the records: record k is found by its position alone, so each element must
// already have the full record length.
std::string joined(const std::vector<std::string>& records) {
  std::string bytes;
  for (const std::string& r : records) bytes += r;
  return bytes;
}

// Holds the steps the tests share on two fixed channels: one for the scratch copy, one for the
// temporary copy a removal goes through.
class ApplicationRecordsTest : public RecordTest {
 protected:
  // Also reached when a failed ASSERT leaves a test early, so neither channel stays open for the
  // next test. It runs before the base destructor, while the base part of the fixture still
  // exists.
  ~ApplicationRecordsTest() override {
    close_record_file(kApplicationsScratch);
    close_record_file(kApplicationsTemporary);
  }

  // The scratch copy open on its channel under its name, still locked (another open of the
  // name cannot lock it), and no temporary copy beside it.
  void expect_the_scratch_copy_alone(const std::string& scratch_name,
                                     const std::string& temporary_name) {
    std::string name;
    ASSERT_TRUE(file_name_of(kApplicationsScratch, &name));
    EXPECT_EQ(name, scratch_name);
    // Here the answer alone counts: false means that the temporary channel has no file any more.
    EXPECT_FALSE(file_name_of(kApplicationsTemporary, &name));
    EXPECT_EQ(testing::open_channel_count(), 1);
    EXPECT_TRUE(file_exists(scratch_name));
    EXPECT_FALSE(file_exists(temporary_name));
    // A flock lock belongs to the open file description, so a second open of the same name
    // conflicts with the channel's lock even inside one process. LOCK_NB makes the attempt fail at
    // once; without it the test would wait for a lock that it holds itself.
    const int other = ::open(scratch_name.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }

  // The ".b01" scratch copy on channel 40, holding exactly these records.
  void open_scratch(const std::vector<std::string>& records) {
    write_file("apps.b01", joined(records));
    // An ASSERT in a helper leaves the helper and not the test: the failure is recorded, and the
    // test goes on with its next line.
    ASSERT_TRUE(open_record_file("apps.b01", kApplicationsScratch, kB01Length, Opening::existing));
  }

  // The records the scratch channel holds now, read through the record layer.
  std::vector<std::string> scratch_records() {
    std::vector<std::string> records;
    FixedText buffer(kB01Length);
    for (int k = 1;; ++k) {
      // give_status hands the end of the file back as a status, which is how this loop finds out
      // how many records there are.
      const int status = read_record(kApplicationsScratch, k, buffer, OnFailure::give_status);
      if (status != kDone) {
        // An end for another reason than a missing record fails the test, but the records read so
        // far are still returned for comparison. EXPECT is needed because ASSERT cannot be used in
        // a function that returns a value.
        EXPECT_EQ(status, kNoRecord);
        return records;
      }
      records.push_back(buffer.str());
    }
  }

  // The results start at -99, which is neither a removal status (0, 1 or 2) nor a number used
  // here, so a result that the removal leaves unset cannot pass for a real one.
  struct Removal {
    int number = -99;
    int status = -99;
  };
  // The name is passed on as given: cutting it to 20 characters and left-justifying it belong to
  // the code under test.
  Removal remove(std::string_view name) {
    Removal result;
    remove_application_record(kApplicationsScratch, kApplicationsTemporary, kApplicationMarker,
                              name, &result.number, &result.status);
    return result;
  }
};

// Behind a removed record, records of 1 MiB or more are seen as they are copied: the removal
// tells the first one that the search for the name would find in the new file, and its
// number, as the search itself finds them.
TEST_F(ApplicationRecordsTest, RemovalTellsTheNextMatchOfTheCopiedRecordsAsTheSearchFinds) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> placed;  // record number (from 1), record
    int next;                                         // the record the search finds, or 0
    int number;
  };
  const Case cases[] = {
      {"none behind", {}, 0, 0},
      {"one far behind", {{14000, application("31", "EDITOR")}}, 13999, 31},
      {"right behind", {{4, application("32", "EDITOR")}}, 3, 32},
      {"across a piece boundary", {{3198, application("33", "EDITOR")}}, 3197, 33},
      {"a number that does not decode first",
       {{5000, application("X9", "EDITOR")}, {9000, application("34", "EDITOR")}},
       8999,
       34},
      {"number 0", {{6000, application("0", "EDITOR")}}, 5999, 0},
      {"behind the end of the run",
       {{7000, other("XX end of the run")}, {8000, application("35", "EDITOR")}},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> records;
    for (int k = 1; k <= 16000; ++k)
      records.push_back(application(std::to_string(k % 997 + 1), "APP" + std::to_string(k)));
    records[2] = application("7", "EDITOR");  // record 3: the one removed
    for (const auto& [at, text] : c.placed) records[static_cast<std::size_t>(at - 1)] = text;
    open_scratch(records);
    int number = -1;
    int status = -1;
    RemovalFinding finding;
    remove_application_record(kApplicationsScratch, kApplicationsTemporary, kApplicationMarker,
                              "EDITOR", &number, &status, &finding);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(finding.record, 3);
    EXPECT_TRUE(finding.next_known);
    int searched_number = 0;
    const int searched = find_application_record(kApplicationsScratch, kApplicationMarker, "EDITOR",
                                                 &searched_number);
    EXPECT_EQ(finding.next, searched);
    EXPECT_EQ(finding.next, c.next);
    EXPECT_EQ(finding.next_number, searched_number);
    EXPECT_EQ(finding.next_number, c.number);
    close_record_file(kApplicationsScratch);
    close_record_file(kApplicationsTemporary);
  }
}

// The run is records 2 to 6: the header stands before it, "XX trailer" ends it, and record 8 is
// not shown although it carries the marker. Listing does not decode the number, so "X1" appears as
// stored.
TEST_F(ApplicationRecordsTest, ListingShowsColumns3To82OfTheRunAsStored) {
  // 56 characters fill the further text to its end: 4 + 20 + 56 = 80, the full
  // kApplicationTextLength. The closing Z would be missing if a column were lost.
  const std::string full_width = std::string(55, '-') + "Z";  // ends in column 82
  open_scratch({other("header of some kind"), application("7", "EDITOR"),
                application("12", "MAILER", "  mail reader"), application("", ""),
                application("X1", "ODD NUMBER"), application("9", "PRINTER", full_width),
                other("XX trailer"), application("99", "BEHIND THE RUN")});

  EXPECT_EQ(list_applications(kApplicationsScratch, kApplicationMarker), 0);
  // Trailing blanks do not reach the console, so the record with blank number and name shows as a
  // bare line end. It still counts as part of the run and does not stop the listing.
  EXPECT_EQ(output(), "   7EDITOR\r\n" + listed("12", "MAILER", "  mail reader") + "\r\n" +
                          "\r\n"
                          "  X1ODD NUMBER\r\n" +
                          listed("9", "PRINTER", full_width) + "\r\n");
}

// "#2" agrees with the marker in its first character, so this also shows that both columns are
// compared when the start of the run is looked for.
TEST_F(ApplicationRecordsTest, ListingStartsAtTheFirstMarkedRecordAndLeavesFileAsIs) {
  const std::vector<std::string> records = {other("XX   5BEFORE"), other("#2   6ALSO BEFORE"),
                                            application("1", "ONLY")};
  open_scratch(records);
  EXPECT_EQ(list_applications(kApplicationsScratch, kApplicationMarker), 0);
  EXPECT_EQ(output(), "   1ONLY\r\n");
  EXPECT_EQ(scratch_records(), records);
}

// bytes is the file content as it stands and may end inside a record, which a list of whole
// records could not express.
struct NoApplicationCase {
  const char* label;
  std::string bytes;
  int removal_status;
};

// The listing gives 2 throughout, by two ways. Without a marked record, find_first_marked returns
// 0 and read_next_marked refuses that record number. With the cut record, the two leading
// characters can be read and match, but the read of the whole record then fails.
TEST_F(ApplicationRecordsTest, NoApplicationRecordListsNothingAndRemovalFails) {
  const NoApplicationCase cases[] = {
      {"empty file", "", 1},
      {"only other records", other("XX one") + other("#2 two"), 1},
      {"marker only in column 2", other(" #1   7EDITOR"), 1},
      // The marker is found, but the record cannot be read whole: nothing to match.
      {"first marked record cut short", other("XX") + std::string("#1   7EDI"), 2},
  };
  for (const NoApplicationCase& c : cases) {
    SCOPED_TRACE(c.label);
    write_file("apps.b01", c.bytes);
    ASSERT_TRUE(open_record_file("apps.b01", kApplicationsScratch, kB01Length, Opening::existing));
    EXPECT_EQ(list_applications(kApplicationsScratch, kApplicationMarker), 2);
    const Removal removal = remove("EDITOR");
    // Status 1 comes from a search that found no marker at all (-1), status 2 from one that found
    // the marker but no matching record (0).
    EXPECT_EQ(removal.status, c.removal_status);
    EXPECT_EQ(removal.number, 0);
    EXPECT_EQ(output(), "");
    close_record_file(kApplicationsScratch);
    // The channel is closed first, then the bytes on disk are compared: a removal that fails must
    // leave the file as it was, including a partial last record.
    EXPECT_EQ(read_file("apps.b01"), c.bytes);
    // FOR050 is the name of the temporary copy when the environment gives none. Both failures
    // return before that copy is created.
    EXPECT_FALSE(file_exists("FOR050"));
  }
}

// MAILER is record 3, so records 1-2 are copied to 1-2 and records 4-5 move up to 3-4. Records
// outside the application run, "first" and "last", must survive along with the applications.
TEST_F(ApplicationRecordsTest, RemovalDropsTheNamedRecordAndGivesItsNumber) {
  open_scratch({other("first"), application("7", "EDITOR"), application("12", "MAILER"),
                application("9", "PRINTER"), other("last")});

  const Removal removal = remove("MAILER");
  EXPECT_EQ(removal.status, 0);
  EXPECT_EQ(removal.number, 12);
  EXPECT_EQ(scratch_records(),
            (std::vector<std::string>{other("first"), application("7", "EDITOR"),
                                      application("9", "PRINTER"), other("last")}));
  EXPECT_EQ(output(), "");
  // One open channel means that the temporary channel was released once its content had become the
  // scratch copy.
  EXPECT_EQ(testing::open_channel_count(), 1);
  EXPECT_FALSE(file_exists("FOR050"));

  // The next listing shows what remains.
  EXPECT_EQ(list_applications(kApplicationsScratch, kApplicationMarker), 0);
  EXPECT_EQ(output(), "   7EDITOR\r\n   9PRINTER\r\n");
}

struct NameCase {
  const char* label;
  std::string stored;     // the name field, columns 7-26
  std::string requested;  // as typed
  bool found;
};

// The request is cut to 20 characters before its leading blanks are dropped. Five blanks and the
// letters A to R are cut after O, since 5 + 15 = 20, so the request matches a stored A to O and
// not a stored A to R. Only the blank is shifted away: a tab counts as a character of the name, on
// either side.
TEST_F(ApplicationRecordsTest, NameMatchCutsLeftJustifiesAndKeepsCase) {
  const NameCase cases[] = {
      {"same name", "EDITOR", "EDITOR", true},
      {"trailing blanks typed", "EDITOR", "EDITOR        ", true},
      {"leading blanks typed", "EDITOR", "   EDITOR", true},
      {"leading blanks stored", "   EDITOR", "EDITOR", true},
      {"26 letters match A to T", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"20 letters match a longer request only on 20", "ABCDEFGHIJKLMNOPQRSX",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ", false},
      {"leading blanks count toward the cut", "ABCDEFGHIJKLMNO", "     ABCDEFGHIJKLMNOPQR", true},
      {"leading blanks cut the compared letters", "ABCDEFGHIJKLMNOPQR", "     ABCDEFGHIJKLMNOPQR",
       false},
      {"lower case typed", "EDITOR", "editor", false},
      {"prefix only", "EDITOR", "EDIT", false},
      {"longer than stored", "EDITOR", "EDITORS", false},
      {"tab typed", "EDITOR", "\tEDITOR", false},
      {"tab stored", "\tEDITOR", "EDITOR", false},
      {"tab on both sides", "\tEDITOR", "\tEDITOR", true},
      {"blank then tab is justified to the tab", " \tEDITOR", "\tEDITOR", true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The tested name stands between two other applications and has the number 7, so a match on
    // the wrong record would show in the number as well as in the records left.
    const std::vector<std::string> records = {other("XX"), application("12", "OTHER"),
                                              application("7", c.stored, "further"),
                                              application("13", "LAST")};
    open_scratch(records);
    const Removal removal = remove(c.requested);
    if (c.found) {
      EXPECT_EQ(removal.status, 0);
      EXPECT_EQ(removal.number, 7);
      EXPECT_EQ(scratch_records(), (std::vector<std::string>{records[0], records[1], records[3]}));
    } else {
      EXPECT_EQ(removal.status, 2);
      EXPECT_EQ(removal.number, 0);
      EXPECT_EQ(scratch_records(), records);
    }
    EXPECT_EQ(output(), "");
    close_record_file(kApplicationsScratch, Disposition::remove);
  }
}

// The run is record 2 alone. EDITOR stands in record 1 without the marker and in record 4 behind
// the gap, and the search finds neither: it starts at record 2 and ends at "YY".
TEST_F(ApplicationRecordsTest, OnlyTheFirstRunOfMarkedRecordsIsSearched) {
  const std::vector<std::string> records = {other("XX   5EDITOR"), application("7", "MAILER"),
                                            other("YY"), application("8", "EDITOR")};
  open_scratch(records);

  const Removal not_found = remove("EDITOR");
  EXPECT_EQ(not_found.status, 2);
  EXPECT_EQ(not_found.number, 0);
  EXPECT_EQ(scratch_records(), records);
  EXPECT_FALSE(file_exists("FOR050"));

  // The failed removal must leave the channel usable: this one works on the same open file, drops
  // record 2 and keeps the unreachable EDITOR record.
  const Removal found = remove("MAILER");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.number, 7);
  EXPECT_EQ(scratch_records(), (std::vector<std::string>{records[0], records[2], records[3]}));
}

// The first match in file order wins, so number 3 goes before number 4. SINGLE keeps the
// application run from becoming empty; without it the third removal would find no marker and give
// status 1 instead of 2.
TEST_F(ApplicationRecordsTest, DuplicateNamesAreRemovedInRecordOrder) {
  open_scratch({application("3", "TWIN", "first"), application("5", "SINGLE"),
                application("4", "TWIN", "second")});

  const Removal first = remove("TWIN");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.number, 3);
  const Removal second = remove("TWIN");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.number, 4);
  const Removal third = remove("TWIN");
  EXPECT_EQ(third.status, 2);
  EXPECT_EQ(third.number, 0);
  EXPECT_EQ(scratch_records(), (std::vector<std::string>{application("5", "SINGLE")}));
}

// The search stops at the first matching name whose number field decodes. A blank field decodes as
// 0, which the removal reports like a missing name, so the TWIN with number 4 behind it is not
// reached.
TEST_F(ApplicationRecordsTest, BlankNumberBlocksLaterSameNameButLettersAreSkipped) {
  const std::vector<std::string> blocked = {application("", "TWIN"), application("4", "TWIN")};
  open_scratch(blocked);
  const Removal blank = remove("TWIN");
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.number, 0);
  EXPECT_EQ(scratch_records(), blocked);
  EXPECT_EQ(list_applications(kApplicationsScratch, kApplicationMarker), 0);
  EXPECT_EQ(output(), "    TWIN\r\n   4TWIN\r\n");
  close_record_file(kApplicationsScratch, Disposition::remove);

  // An explicit zero blocks in the same way.
  open_scratch({application("0", "TWIN"), application("4", "TWIN")});
  EXPECT_EQ(remove("TWIN").status, 2);
  close_record_file(kApplicationsScratch, Disposition::remove);

  // "X1" and "1 -" do not decode as numbers, so the search passes over these two records and takes
  // the third. They stay in the file.
  open_scratch({application("X1", "TWIN"), application("1 -", "TWIN"), application("4", "TWIN")});
  const Removal skipped = remove("TWIN");
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(skipped.number, 4);
  EXPECT_EQ(scratch_records(),
            (std::vector<std::string>{application("X1", "TWIN"), application("1 -", "TWIN")}));
}

// Removing record 1 leaves no records to copy in front of it (1 - 1 = 0). Removing record 3 starts
// the second copy at record 4, past the end of the file, which must count as a copy of nothing and
// not as a failure.
TEST_F(ApplicationRecordsTest, RemovingTheFirstOrLastRecordKeepsTheOthersInOrder) {
  const std::vector<std::string> records = {application("1", "FIRST"), application("2", "MID"),
                                            application("3", "LAST")};
  struct Case {
    const char* name;
    int number;
    std::vector<std::string> remaining;
  };
  const Case cases[] = {{"FIRST", 1, {records[1], records[2]}},
                        {"LAST", 3, {records[0], records[1]}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_scratch(records);
    const Removal removal = remove(c.name);
    EXPECT_EQ(removal.status, 0);
    EXPECT_EQ(removal.number, c.number);
    EXPECT_EQ(scratch_records(), c.remaining);
    close_record_file(kApplicationsScratch, Disposition::remove);
  }

  // With a single record both copies are empty. The result is a scratch copy without records,
  // which the listing answers with 2.
  open_scratch({application("6", "ALONE")});
  EXPECT_EQ(remove("ALONE").number, 6);
  EXPECT_TRUE(scratch_records().empty());
  EXPECT_EQ(list_applications(kApplicationsScratch, kApplicationMarker), 2);
}

// The copy is made by create_scratch_file here, not opened from an existing file. After the
// removal the channel must still have its record length and still hold a scratch file: a plain
// close makes the file disappear.
TEST_F(ApplicationRecordsTest, ScratchCopyStaysAScratchFileOnItsChannel) {
  ASSERT_TRUE(create_scratch_file(kApplicationsScratch, kB01Length));
  write_record(kApplicationsScratch, 1, FixedText(application("1", "A"), kB01Length));
  write_record(kApplicationsScratch, 2, FixedText(application("2", "B"), kB01Length));
  EXPECT_EQ(remove("A").status, 0);
  EXPECT_EQ(scratch_records(), (std::vector<std::string>{application("2", "B")}));
  EXPECT_EQ(record_length_of(kApplicationsScratch), kB01Length);
  close_record_file(kApplicationsScratch);
  EXPECT_FALSE(file_exists("FOR040"));
  EXPECT_FALSE(file_exists("FOR050"));
}

// The temporary copy takes the scratch copy's place under its name: the scratch copy keeps
// its name, its lock and its channel, and no temporary copy is left. Where the name cannot be
// taken so, a new scratch copy is made and filled as before, with the same records.
TEST_F(ApplicationRecordsTest, TemporaryCopyBecomesTheScratchCopy) {
  struct Case {
    const char* what;
    const char* scratch_variable;    // the value of "40", or null for FOR040
    const char* temporary_variable;  // the value of "50", or null for FOR050
    int rename_refused;              // every rename_noreplace fails with this
  };
  // other/s40 lies in this directory while t50 lies in the working directory, so the second case
  // replaces the scratch copy across directories.
  ASSERT_EQ(mkdir("other", 0755), 0);
  const Case cases[] = {
      {"fixed names", nullptr, nullptr, 0},
      {"names from the environment, two directories", "other/s40", "t50", 0},
      {"renaming refused (another file system)", nullptr, nullptr, EXDEV},
      {"renaming refused (no such renaming)", "other/s40", "t50", EINVAL},
  };
  // Over one block of records, so that the runs around the removed one are kernel copies.
  std::vector<std::string> records;
  for (int i = 1; i <= 700; ++i) {
    records.push_back(application(std::to_string(i), "APP" + std::to_string(i)));
  }
  std::vector<std::string> expected = records;
  // Index 349 is record 350, the one named APP350; 349 records stand before it and 350 behind it.
  expected.erase(expected.begin() + 349);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The variable that names a channel's file is called by the channel number itself. It must be
    // set before the file is created.
    if (c.scratch_variable != nullptr) setenv("40", c.scratch_variable, 1);
    if (c.temporary_variable != nullptr) setenv("50", c.temporary_variable, 1);
    const std::string scratch_name = c.scratch_variable ? c.scratch_variable : "FOR040";
    const std::string temporary_name = c.temporary_variable ? c.temporary_variable : "FOR050";
    ASSERT_TRUE(create_scratch_file(kApplicationsScratch, kB01Length));
    for (std::size_t k = 0; k < records.size(); ++k) {
      write_record(kApplicationsScratch, static_cast<int>(k + 1),
                   FixedText(records[k], kB01Length));
    }
    // Refused only once the scratch copy exists and is filled, so the setup runs normally and the
    // refusal meets the removal.
    if (c.rename_refused != 0) fs_.refuse_operation("rename_noreplace", c.rename_refused);
    // Creating the scratch copy above is itself a create_new of this name. With that entry left in
    // the log, made_anew would be true in the cases where the renaming works.
    fs_.clear_log();
    const Removal removal = remove("APP350");
    fs_.refuse_operation("rename_noreplace", 0);
    EXPECT_EQ(removal.status, 0);
    EXPECT_EQ(removal.number, 350);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(scratch_records(), expected);
    expect_the_scratch_copy_alone(scratch_name, temporary_name);
    const std::vector<std::string>& log = fs_.log();
    // Records, names and channels look the same whichever way the copy was replaced. The log tells
    // the two apart: a new file under the scratch name is expected exactly when the renaming was
    // refused.
    const bool made_anew =
        std::find(log.begin(), log.end(), "create_new " + scratch_name) != log.end();
    EXPECT_EQ(made_anew, c.rename_refused != 0) << ::testing::PrintToString(log);
    close_record_file(kApplicationsScratch);
    EXPECT_FALSE(file_exists(scratch_name));
    // The next case may rely on the fixed names FOR040 and FOR050, which apply while these
    // variables are not set.
    unsetenv("40");
    unsetenv("50");
  }
  // What remains is the directory made at the start; neither scratch nor temporary copies are left
  // beside it.
  EXPECT_EQ(files(), std::vector<std::string>{"other"});
}

TEST_F(ApplicationRecordsTest, UnreadableRecordDuringCopyFailsWithoutMessage) {
  // The third record is cut short by the end of the file: the search stops before it, the
  // copy cannot read it.
  const std::string bytes = application("1", "A") + application("2", "B") + std::string("#1   3C");
  write_file("apps.b01", bytes);
  ASSERT_TRUE(open_record_file("apps.b01", kApplicationsScratch, kB01Length, Opening::existing));
  EXPECT_EQ(list_applications(kApplicationsScratch, kApplicationMarker), 0);
  EXPECT_EQ(output(), "   1A\r\n   2B\r\n");
  // A is record 1, so nothing is copied before it, and the copy from record 2 to the end fails at
  // the cut record. That happens before the scratch copy is replaced, so the bytes compared below
  // are unchanged.
  const Removal removal = remove("A");
  EXPECT_EQ(removal.status, 1);
  EXPECT_EQ(output(), "   1A\r\n   2B\r\n");
  close_record_file(kApplicationsScratch);
  EXPECT_EQ(read_file("apps.b01"), bytes);
}

// The first create_new of the removal is the temporary copy. The search has succeeded by then, but
// nothing has been copied, so both records remain and the status keeps its starting value 1.
TEST_F(ApplicationRecordsTest, TemporaryCopyThatCannotBeCreatedFailsWithMessage) {
  const std::vector<std::string> records = {application("1", "A"), application("2", "B")};
  open_scratch(records);
  fs_.fail_operation("create_new", 1, EACCES);
  const Removal removal = remove("B");
  EXPECT_EQ(removal.status, 1);
  EXPECT_EQ(output(), "Cannot open scratch file\r\n");
  EXPECT_EQ(scratch_records(), records);
  EXPECT_FALSE(file_exists("FOR050"));
}

// With a record length of 2 the file holds "ab", "#1" and "#2". A longer key is compared on its
// first two characters, and "#" on one, which record 2 meets before record 3. "b" finds nothing
// because the comparison starts at column 1.
TEST_F(ApplicationRecordsTest, FindFirstMarkedComparesTheShorterLength) {
  write_file("short", "ab#1#2");
  ASSERT_TRUE(open_record_file("short", kApplicationsScratch, 2, Opening::existing));
  EXPECT_EQ(find_first_marked("#1", kApplicationsScratch), 2);
  EXPECT_EQ(find_first_marked("#1 and more", kApplicationsScratch), 2);
  EXPECT_EQ(find_first_marked("#", kApplicationsScratch), 2);
  EXPECT_EQ(find_first_marked("#2", kApplicationsScratch), 3);
  EXPECT_EQ(find_first_marked("b", kApplicationsScratch), 0);
  EXPECT_EQ(find_first_marked("#3", kApplicationsScratch), 0);
}

// The record number moves on whenever a record could be read, even one without the marker: reading
// "XX text" takes it from 2 to 3. At the end of the file it stays at 3.
TEST_F(ApplicationRecordsTest, ReadNextMarkedAdvancesOnlyOverRecordsItRead) {
  open_scratch({application("7", "EDITOR"), other("XX text")});
  // Filled with junk beforehand, so that the blank text after a failed read shows that the
  // function cleared it.
  FixedText text("junk", kApplicationTextLength);

  int r = 1;
  EXPECT_TRUE(read_next_marked(text, kApplicationsScratch, &r, kApplicationMarker));
  EXPECT_EQ(r, 2);
  EXPECT_EQ(text.str(), application("7", "EDITOR").substr(2));

  EXPECT_FALSE(read_next_marked(text, kApplicationsScratch, &r, kApplicationMarker));
  EXPECT_EQ(r, 3);
  EXPECT_TRUE(text.all_blank());

  text.assign("junk");
  EXPECT_FALSE(read_next_marked(text, kApplicationsScratch, &r, kApplicationMarker));
  EXPECT_EQ(r, 3);
  EXPECT_TRUE(text.all_blank());

  // 0 is what find_first_marked returns when it finds nothing, and the listing passes it straight
  // on. Numbers below 1 are refused before any read and are not advanced.
  for (int start : {0, -4}) {
    r = start;
    text.assign("junk");
    EXPECT_FALSE(read_next_marked(text, kApplicationsScratch, &r, kApplicationMarker));
    EXPECT_EQ(r, start);
    EXPECT_TRUE(text.all_blank());
  }
}

// A read the system refuses is not the end of the records: the listing, the search and the
// removal end the run with the error stop instead of showing a short list or "not found".
TEST_F(ApplicationRecordsTest, ARefusedReadIsNotTheEndOfTheRecords) {
  struct Case {
    const char* what;
    std::function<void()> step;
  };
  const Case cases[] = {
      {"listing", [] { list_applications(kApplicationsScratch, kApplicationMarker); }},
      {"first marked record", [] { find_first_marked(kApplicationMarker, kApplicationsScratch); }},
      {"search",
       [] {
         int number = 0;
         find_application_record(kApplicationsScratch, kApplicationMarker, "PRINTER", &number);
       }},
      {"removal", [this] { remove("PRINTER"); }},
  };
  // More than a block of other records, then more than a block of applications: every step
  // reads the file in more than one piece.
  std::vector<std::string> records(250, other("XX text"));
  // These 250 records share the name APP, so the search for PRINTER has to pass all of them before
  // it reaches the last record.
  for (int i = 1; i <= 250; ++i) records.push_back(application(std::to_string(i), "APP"));
  records.push_back(application("999", "PRINTER"));
  for (const Case& c : cases) {
    // The count selects which read_at fails: the first, or the second after one that succeeded.
    // The message must be the same in both cases.
    for (const int failing_read : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + ", read " + std::to_string(failing_read));
      open_scratch(records);
      fs_.fail_operation("read_at", failing_read, EIO);
      fs_.output.clear();
      const int status = testing::exit_status_of(c.step);
      // Takes the injected failure away before the channels are closed and the next case writes
      // its file.
      fs_.fail_operation("", 0, 0);
      close_record_file(kApplicationsScratch);
      close_record_file(kApplicationsTemporary);
      const std::string shown = output();
      EXPECT_EQ(status, 255);
      // The text is searched for within the output because the listing may have shown lines before
      // the failing read.
      EXPECT_NE(shown.find("*ERR* IO-09 Input/output error: reading apps.b01"), std::string::npos)
          << shown;
    }
  }
}

struct JustifyCase {
  std::string in;
  std::string out;
};

// The width is that of the input, so the result has the same length and each blank dropped in
// front comes back at the end. Blanks inside the text stay, as in " A B". All-blank, empty and
// tab-led texts are returned as they are.
TEST(LeftJustifyTest, ShiftsPastLeadingBlanksOnly) {
  const JustifyCase cases[] = {
      {"  AB  ", "AB    "}, {"AB  ", "AB  "}, {"    ", "    "}, {"\tAB ", "\tAB "},
      {" \tAB", "\tAB "},   {"   X", "X   "}, {" A B", "A B "}, {"", ""},
  };
  for (const JustifyCase& c : cases) {
    SCOPED_TRACE("[" + c.in + "]");
    FixedText text(c.in, c.in.size());
    left_justify(text);
    EXPECT_EQ(text.str(), c.out);
  }
}

// The widest shift at this length: 1023 blanks are dropped and the single Z moves from the last
// place to the first, with blanks filling the rest.
TEST(LeftJustifyTest, WorksUpToTheLimit) {
  std::string in(kLeftJustifyLimit, ' ');
  in[kLeftJustifyLimit - 1] = 'Z';
  FixedText text(in, in.size());
  left_justify(text);
  std::string expected(kLeftJustifyLimit, ' ');
  expected[0] = 'Z';
  EXPECT_EQ(text.str(), expected);
}

}  // namespace
}  // namespace kitprune
