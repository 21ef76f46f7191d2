// A principal set in a directory that the run's user cannot write is read without a lock,
// while its owner may rewrite it in place. The run reads one version of the set or refuses:
// stopped at any call while the owner's run goes through, or after the owner's run was
// killed at any call, its output is the old set or the new one less its removal, never a mix.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

constexpr int kNobody = 65534;

// The owner removes MAILER in place; the reader writes the set less EDITOR elsewhere.
const std::string kSet =
    "app 7 EDITOR The editor\napp 12 MAILER The mailer\napp 9 VIEWER The viewer\n"
    "cmd EDIT 25 7\ncmd MAIL 26 12\ncmd MAILSEND 25 12\ncmd VIEW 25 9\ncmd SAVE 1\n"
    "menu FILE File\nb04 LOGIC\nb06 TABLE\n";
const std::vector<std::string> kReader = {"../ro/qv3", "out", "EDITOR"};
const std::vector<std::string> kWriter = {"qv3", "qv3", "MAILER"};

// A directory that root owns, holding "ro" (the set; only root may write it) and "rw"
// (nobody's, where the reader works).
struct Place {
  std::string top;
  std::string ro() const { return top + "/ro"; }
  std::string rw() const { return top + "/rw"; }
};

Place make_place() {
  Place place{make_directory()};
  chmod(place.top.c_str(), 0755);
  fs::create_directory(place.ro());
  fs::create_directory(place.rw());
  chmod(place.ro().c_str(), 0755);
  if (chown(place.rw().c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "cannot give rw away";
  kitprune::testing::place(place.ro(), set_files("qv3", kSet));
  return place;
}

// The number of file-system calls of a clean run through the fault runner, and the log.
std::vector<std::string> calls_of(const std::vector<std::string>& words, const std::string& where,
                                  int user) {
  const std::string count = where + "/count";
  Background run(fault_runner(), words, where, {{"KITPRUNE_COUNT_FILE", count}}, user);
  EXPECT_EQ(run.go_on_and_wait(), 0) << run.output();
  std::vector<std::string> calls;
  std::ifstream in(count);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) calls.push_back(line);
  fs::remove(count);
  return calls;
}

// What the reader may have written: the old set less EDITOR, or, once the owner's run
// replaced the set, the new one less EDITOR; after a refusal, nothing at all.
std::string judge(const Place& place, int reader_status, bool rewritten, const std::string& said) {
  const Files out = set_in(place.rw(), "out");
  const Files old_set = result_of_removing(kSet, {"EDITOR"}, false);
  const Files new_set = result_of_removing(kSet, {"EDITOR", "MAILER"}, false);
  if (reader_status == 255) {
    return files_in(place.rw()).empty() ? "" : "a refused run left files: " + said;
  }
  if (reader_status != 0) return "status " + std::to_string(reader_status) + ": " + said;
  if (out == old_set || (rewritten && out == new_set)) return "";
  return "the output mixes two versions of the set: " + said;
}

TEST(UnlockedReadTest, StoppedAtAnyCallWhileTheOwnerRewritesTheSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  int refused = 0, old_read = 0, rewritten_runs = 0;
  const Place counted = make_place();
  const int calls = static_cast<int>(calls_of(kReader, counted.rw(), kNobody).size());
  fs::remove_all(counted.top);
  ASSERT_GT(calls, 20);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("reader stopped at call " + std::to_string(n));
    const Place place = make_place();
    Background reader(fault_runner(), kReader, place.rw(),
                      {{"KITPRUNE_STOP_AT", std::to_string(n)}}, kNobody);
    // The reader may end before it gets to the call; the owner's run comes after it then.
    reader.wait_until_stopped();
    Invocation writer;
    writer.words = kWriter;
    const Outcome written = run_in_directory(writer, place.ro());
    // The owner's run may meet the reader's open files and leave the set alone.
    EXPECT_TRUE(written.status == 0 || written.status == 255) << written.output << written.errors;
    const int status = reader.go_on_and_wait();
    const std::string wrong = judge(place, status, written.status == 0, reader.output());
    EXPECT_EQ(wrong, "");
    refused += status == 255;
    old_read +=
        status == 0 && set_in(place.rw(), "out") == result_of_removing(kSet, {"EDITOR"}, false);
    rewritten_runs += written.status == 0;
    fs::remove_all(place.top);
  }
  // Both sides got through at some points: the sweep met the races it is about.
  EXPECT_GT(old_read, 0);
  EXPECT_GT(rewritten_runs, 0);
  std::cout << calls << " stops: " << old_read << " read the old set, " << refused << " refused, "
            << rewritten_runs << " owner's runs went through\n";
}

TEST(UnlockedReadTest, AfterTheOwnersRunWasKilledAtAnyCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const Place counted = make_place();
  const std::vector<std::string> calls = calls_of(kWriter, counted.ro(), -1);
  fs::remove_all(counted.top);
  // Before the output stage the owner's run has changed nothing of the set.
  const int first = call_number(calls, "create_new", 1, ".qv3.b0");
  ASSERT_GT(first, 0);
  for (int n = first; n <= static_cast<int>(calls.size()); ++n) {
    SCOPED_TRACE("owner's run killed at call " + std::to_string(n) + ": " +
                 calls[static_cast<std::size_t>(n - 1)]);
    const Place place = make_place();
    Invocation killed;
    killed.program = fault_runner();
    killed.words = kWriter;
    killed.environment = {{"KITPRUNE_KILL_CALL", std::to_string(n)}};
    run_in_directory(killed, place.ro());
    Invocation reader;
    reader.words = kReader;
    reader.user = kNobody;
    reader.group = kNobody;
    const Outcome outcome = run_in_directory(reader, place.rw());
    EXPECT_EQ(judge(place, outcome.status, true, outcome.output + outcome.errors), "");
    fs::remove_all(place.top);
  }
}

}  // namespace
}  // namespace kitprune::testing
