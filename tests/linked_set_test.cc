// A principal set whose files are symbolic links into another directory is the set there: it
// is locked and read where its files are, so that a run in place on the real set cannot
// replace it under a reader that came through the links. A set whose links lead to more than
// one set is refused, naming the file that leads elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

// The writer removes MAILER in place in "real"; the reader, in "work", writes the set of
// "links" less EDITOR into "out".
const std::string kSet =
    "app 7 EDITOR The editor\napp 12 MAILER The mailer\napp 9 VIEWER The viewer\n"
    "cmd EDIT 25 7\ncmd MAIL 26 12\ncmd MAILSEND 25 12\ncmd VIEW 25 9\ncmd SAVE 1\n"
    "menu FILE File\nb04 LOGIC\nb06 TABLE\n";
const std::vector<std::string> kReader = {"../links/qv3", "out", "EDITOR"};
const std::vector<std::string> kWriter = {"qv3", "qv3", "MAILER"};

struct Place {
  std::string top;
  std::string real() const { return top + "/real"; }
  std::string links() const { return top + "/links"; }
  std::string work() const { return top + "/work"; }
};

// links/qv3.b0N -> ../real/qv3.b0N
Place make_place() {
  Place place{make_directory()};
  for (const std::string& d : {place.real(), place.links(), place.work()}) fs::create_directory(d);
  kitprune::testing::place(place.real(), set_files("qv3", kSet));
  for (int n = 1; n <= 6; ++n) {
    const std::string name = "qv3.b0" + std::to_string(n);
    fs::create_symlink("../real/" + name, place.links() + "/" + name);
  }
  return place;
}

int calls_of_the_reader() {
  const Place place = make_place();
  const std::string count = place.top + "/count";
  Background run(fault_runner(), kReader, place.work(), {{"KITPRUNE_COUNT_FILE", count}});
  EXPECT_EQ(run.go_on_and_wait(), 0) << run.output();
  std::ifstream in(count);
  std::string line;
  int calls = -1;  // the first line is no call
  while (std::getline(in, line)) ++calls;
  fs::remove_all(place.top);
  return calls;
}

TEST(LinkedSetTest, AReaderThroughLinksStoppedAtEachCallWhileTheRealSetIsReplaced) {
  const int calls = calls_of_the_reader();
  ASSERT_GT(calls, 20);
  const Files old_set = result_of_removing(kSet, {"EDITOR"}, false);
  const Files new_set = result_of_removing(kSet, {"EDITOR", "MAILER"}, false);
  int old_read = 0, new_read = 0, writer_refused = 0;
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("reader stopped at call " + std::to_string(n));
    const Place place = make_place();
    Background reader(fault_runner(), kReader, place.work(),
                      {{"KITPRUNE_STOP_AT", std::to_string(n)}});
    reader.wait_until_stopped();
    Invocation writer;
    writer.words = kWriter;
    const Outcome written = run_in_directory(writer, place.real());
    // The writer is refused while the reader holds the real set's lock.
    EXPECT_TRUE(written.status == 0 || written.status == 255) << written.output << written.errors;
    const int status = reader.go_on_and_wait();
    const Files out = set_in(place.work(), "out");
    EXPECT_EQ(status, 0) << reader.output();
    const bool as_old = out == old_set, as_new = written.status == 0 && out == new_set;
    EXPECT_TRUE(as_old || as_new) << "the output mixes two versions of the set: "
                                  << reader.output();
    old_read += as_old;
    new_read += as_new;
    writer_refused += written.status == 255;
    fs::remove_all(place.top);
  }
  // Both orders were met: the reader came first at some stops, the writer at others.
  EXPECT_GT(old_read, 0);
  EXPECT_GT(new_read, 0);
  EXPECT_GT(writer_refused, 0);
}

// A deployment switches a directory link ("cur -> v2" made "cur -> v3") while a run in place
// on cur/qv3 is stopped at each of its calls, and a second run works on cur/qv3, now v3. The
// first run works wholly in the directory it locked, or wholly in v3 if it had not locked
// yet: no removal is lost, none lands in the other directory.
TEST(LinkedSetTest, ADirectoryLinkSwitchedAtEachCallLosesNoUpdate) {
  const std::vector<std::string> first = {"cur/qv3", "cur/qv3", "EDITOR"};
  // The second run starts in the new target (the harness reads the files of the directory
  // it runs in, and must not wait on the first run's hold of v2's files).
  const std::vector<std::string> second = {"qv3", "qv3", "MAILER"};
  const Files original = set_files("qv3", kSet);
  const Files without_editor = result_of_removing(kSet, {"EDITOR"}, true);
  const Files without_mailer = result_of_removing(kSet, {"MAILER"}, true);
  const Files without_both = result_of_removing(kSet, {"EDITOR", "MAILER"}, true);
  Files unchanged;
  for (const auto& [name, bytes] : original) unchanged[name.substr(3)] = bytes;
  const auto make_versions = [&](const std::string& top) {
    for (const std::string v : {"v2", "v3"}) {
      fs::create_directory(top + "/" + v);
      kitprune::testing::place(top + "/" + v, original);
    }
    fs::create_directory_symlink("v2", top + "/cur");
  };
  int calls = 0;
  {
    const std::string top = make_directory();
    make_versions(top);
    const std::string count = top + "/count";
    Background run(fault_runner(), first, top, {{"KITPRUNE_COUNT_FILE", count}});
    ASSERT_EQ(run.go_on_and_wait(), 0) << run.output();
    std::ifstream in(count);
    std::string line;
    calls = -1;  // the first line is no call
    while (std::getline(in, line)) ++calls;
    fs::remove_all(top);
  }
  ASSERT_GT(calls, 20);
  int in_v2 = 0;
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("first run stopped at call " + std::to_string(n));
    const std::string top = make_directory();
    make_versions(top);
    Background run(fault_runner(), first, top, {{"KITPRUNE_STOP_AT", std::to_string(n)}});
    ASSERT_TRUE(run.wait_until_stopped()) << run.output();
    fs::create_directory_symlink("v3", top + "/next");
    fs::rename(top + "/next", top + "/cur");
    Invocation invocation;
    invocation.words = second;
    const Outcome outcome = run_in_directory(invocation, top + "/cur");
    const int status = run.go_on_and_wait();
    const Files v2 = set_in(top + "/v2", "qv3"), v3 = set_in(top + "/v3", "qv3");
    const bool second_done = outcome.status == 0;
    const bool first_in_v2 = status == 0 && v2 == without_editor;
    const bool first_in_v3 = status == 0 && v2 == unchanged && v3 == without_both;
    const bool first_refused = status != 0 && v2 == unchanged;
    EXPECT_TRUE(second_done) << outcome.output << outcome.errors;
    EXPECT_TRUE((first_in_v2 && v3 == without_mailer) || first_in_v3 ||
                (first_refused && v3 == without_mailer))
        << "status " << status << ": " << run.output();
    in_v2 += first_in_v2;
    fs::remove_all(top);
  }
  EXPECT_GT(in_v2, 0);
}

// Links that lead to two sets, or to a file that is no member of the set, are refused before
// anything is read or written, naming the file that leads elsewhere.
TEST(LinkedSetTest, LinksThatLeadToMoreThanOneSetAreRefusedNamingTheFile) {
  struct Case {
    std::string name;
    std::string member;  // the link changed
    std::string target;  // where it leads instead (from links/)
  };
  const std::vector<Case> cases = {
      {"another directory", "qv3.b06", "../other/qv3.b06"},
      {"another base name", "qv3.b03", "../real/old.b03"},
      {"another member", "qv3.b02", "../real/qv3.b05"},
      {"the first file elsewhere", "qv3.b01", "../other/qv3.b01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Place place = make_place();
    fs::create_directory(place.top + "/other");
    kitprune::testing::place(place.top + "/other", set_files("qv3", kSet));
    fs::copy_file(place.real() + "/qv3.b03", place.real() + "/old.b03");
    fs::remove(place.links() + "/" + c.member);
    fs::create_symlink(c.target, place.links() + "/" + c.member);
    const Files real_before = files_in(place.real());
    Invocation reader;
    reader.words = kReader;
    const Outcome outcome = run_in_directory(reader, place.work());
    EXPECT_EQ(outcome.status, 255);
    EXPECT_NE(outcome.output.find("Missing file ../links/" + c.member +
                                  "\r\n\x07\r\nProgram "
                                  "aborted.\r\n1\r\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.errors.find("kitprune: ../links/" + c.member + ": leads to "),
              std::string::npos)
        << outcome.errors;
    // Refused before the first removal; nothing written.
    EXPECT_EQ(outcome.output.find("Removing application"), std::string::npos);
    EXPECT_TRUE(files_in(place.work()).empty());
    EXPECT_EQ(files_in(place.real()), real_before);
    fs::remove_all(place.top);
  }
}

// The lock taken is the real set's: a run in place on the real set that holds it keeps out a
// reader through links, as it keeps out a reader of the real names.
TEST(LinkedSetTest, TheRealSetsLockKeepsOutAReaderThroughLinks) {
  const Place place = make_place();
  // Stopped at its first look for the output's files in use, with both locks held.
  Background writer(fault_runner(), kWriter, place.real(),
                    {{"KITPRUNE_STOP_AT", "claim_exclusive:1"}});
  ASSERT_TRUE(writer.wait_until_stopped()) << writer.output();
  Invocation reader;
  reader.words = kReader;
  const Outcome outcome = run_in_directory(reader, place.work());
  EXPECT_EQ(outcome.status, 255);
  EXPECT_NE(outcome.output.find("Someone is using principal binary files\r\n1\r\n"),
            std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.errors.find("/real/qv3: another run holds the set"), std::string::npos)
      << outcome.errors;
  EXPECT_EQ(writer.go_on_and_wait(), 0) << writer.output();
  fs::remove_all(place.top);
}

// Runs through links write where their output names are: in place in "links" the links are
// replaced by the new files and the real set stays; into the real set by its own name the
// real set is replaced. Either way the run reads the real set and goes through.
TEST(LinkedSetTest, RunsThroughLinksWriteWhereTheirOutputNamesAre) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string where;                    // the run's directory, under the place
    std::string written;                  // the directory whose set becomes the set less EDITOR
    std::string left;                     // the directory whose set stays as it was
    std::vector<std::string> links_kept;  // the links of "links" that the run leaves
  };
  const std::vector<Case> cases = {
      {"in place through the links",
       {"qv3", "qv3", "EDITOR"},
       "links",
       "links",
       "real",
       {".b03", ".b04", ".b06"}},
      {"from the links into the real set",
       {"../links/qv3", "../real/qv3", "EDITOR"},
       "work",
       "real",
       "",
       {".b01", ".b02", ".b03", ".b04", ".b05", ".b06"}},
  };
  const Files original = set_files("qv3", kSet);
  const Files pruned = result_of_removing(kSet, {"EDITOR"}, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Place place = make_place();
    Invocation run;
    run.words = c.words;
    const Outcome outcome = run_in_directory(run, place.top + "/" + c.where);
    EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    // Links are no regular files: set_in leaves them out.
    Files expected = pruned;
    for (const std::string& extension : c.links_kept) {
      EXPECT_TRUE(fs::is_symlink(place.links() + "/qv3" + extension)) << extension;
      if (c.written == "links") expected.erase(extension);
    }
    EXPECT_EQ(set_in(place.top + "/" + c.written, "qv3"), expected);
    if (!c.left.empty()) {
      EXPECT_EQ(files_in(place.top + "/" + c.left), original);
    }
    fs::remove_all(place.top);
  }
}

}  // namespace
}  // namespace kitprune::testing
