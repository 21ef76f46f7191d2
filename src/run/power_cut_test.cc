// Power cuts. A run is stopped by a power cut before each of its calls from the output stage
// on, with the file system put back as a power cut would leave it (the power-loss model of the
// fault platform: a file's contents as of its last flush, a directory's names as of its last
// flush, and of the names changed since, none, all, one alone or all but one). Then the next
// run on the set completes or drops what was left: the set is wholly old or wholly new, and
// nothing of the runs is left.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "run/arguments.h"
#include "run/process_state.h"
#include "run/run_program.h"
#include "support/fault_platform.h"
#include "support/in_process.h"
#include "support/test_env.h"
#include "transaction/generation.h"

namespace kitprune {
namespace {

namespace fs = std::filesystem;
using testing::record;
using Files = std::map<std::string, std::string>;

std::string command(const std::string& name, int kind, int application) {
  std::string r = record(name, 96);
  char columns[13];
  std::snprintf(columns, sizeof columns, "%4d    %4d", kind, application);
  return record(r + columns, 249);
}

// A small set "qv3": three applications with commands, a menu, the other files.
Files principal_set() {
  Files set;
  set["qv3.b01"] = record("#1   7EDITOR              The editor", 82) +
                   record("#1  12MAILER              The mailer", 82) +
                   record("#1   9VIEWER              The viewer", 82);
  set["qv3.b02"] = record("   5", 249) + command("EDIT", 25, 7) + command("MAIL", 26, 12) +
                   command("MAILSEND", 25, 12) + command("VIEW", 25, 9);
  set["qv3.b03"] = record("   2", 56) + record("FILE", 56);
  set["qv3.b04"] = record("LOGIC", 32);
  set["qv3.b05"] = record("   1", 24);
  set["qv3.b06"] = record("TABLE", 16);
  return set;
}

Files files_of(const std::string& directory) {
  Files files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

// The set's directory without the kept generation's description, which names the run's time
// and inodes: judged apart, it must be a whole description where it stands.
Files files_without_description(const std::string& description, bool* described) {
  Files now = files_of("set");
  *described = now.count(description) != 0;
  if (*described) {
    GenerationDescription d;
    const Status parsed = parse_generation(now.at(description), &d);
    EXPECT_TRUE(parsed.ok()) << parsed.reason() << now.at(description);
    now.erase(description);
  }
  return now;
}

struct CutCase {
  const char* name;
  std::vector<std::string> words;  // in the working directory; the sets are in "set/"
  std::vector<std::string> next;   // the next run
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// A directory "set" with the set, and runs through platforms of their own.
class PowerCutRuns : public testing::RecordTest {
 protected:
  void SetUp() override {
    fs::create_directory("set");
    for (const auto& [name, bytes] : principal_set()) write_file("set/" + name, bytes);
    old_set_ = files_of("set");
  }
  // Runs the words through a platform of its own; the status, or -1 after a power cut.
  int run(const std::vector<std::string>& words, FaultPlatform& platform, int* calls = nullptr) {
    platform.use_memory_console("");
    set_platform(platform.pieces());
    reset_process_state();
    std::vector<const char*> argv = {"kitprune"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    RunContext context;
    store_arguments(context.arguments, static_cast<int>(argv.size()), argv.data());
    int status = testing::run_in_process(context);
    if (platform.power_was_cut()) status = -1;
    if (calls != nullptr) *calls = platform.calls();
    // A process that died leaves its descriptors to the system: they close, nothing more.
    reset_process_state();
    set_platform(fs_.pieces());
    return status;
  }
  void restore_old_set() {
    fs::remove_all("set");
    fs::create_directory("set");
    for (const auto& [name, bytes] : old_set_) write_file("set/" + name, bytes);
    for (const auto& entry : fs::directory_iterator(".")) {
      if (entry.path().filename() != "set") fs::remove_all(entry.path());
    }
  }
  // The first call of the output stage, and the record's, in a clean run's log (0: none).
  static void output_stage_calls(const std::vector<std::string>& log, int* first, int* record) {
    for (std::size_t i = 0; i < log.size(); ++i) {
      const std::string& call = log[i];
      if (*first == 0 && call.rfind("create_new set/.", 0) == 0) *first = static_cast<int>(i + 1);
      if (*record == 0 && call.find(".kitprune-commit") != std::string::npos &&
          call.rfind("create_new", 0) == 0) {
        *record = static_cast<int>(i + 1);
      }
    }
  }
  // The cut run is gone as a process would be: none of its descriptors is left.
  void expect_no_descriptor_left() {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code e;
      const std::string target = fs::read_symlink(entry.path(), e).string();
      EXPECT_EQ(target.find(directory()), std::string::npos) << "still open: " << target;
    }
  }
  Files old_set_;
};

class PowerCutTest : public PowerCutRuns, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PowerCutTest, NextRunFindsTheOldSetOrTheNewOne) {
  const CutCase& c = GetParam();
  FaultPlatform clean(posix_platform());
  int total = 0;
  ASSERT_EQ(run(c.words, clean, &total), 0) << clean.output << clean.error_output;
  Files kept_new_set = files_of("set");  // the new set, and the old files kept beside it
  const std::string description = "." + fs::path(c.words[1]).filename().string() + ".kitprune-prev";
  ASSERT_EQ(kept_new_set.erase(description), 1u);
  ASSERT_NE(kept_new_set, old_set_);
  int first = 0, record = 0;
  output_stage_calls(clean.log(), &first, &record);
  ASSERT_GT(first, 0);
  ASSERT_GT(record, first);
  const std::string shadow = directory() + "-shadow";
  int cuts = 0, old_found = 0, new_found = 0;
  for (int n = first; n <= total; ++n) {
    // Before the record, what becomes of the names matters little; from it on, every way of
    // the names changed since the last flush reaching the disk or not is tried.
    std::vector<PowerKeep> keeps = {{PowerKeep::Kind::none, 0}, {PowerKeep::Kind::all, 0}};
    for (std::size_t v = 0; v < keeps.size(); ++v) {
      SCOPED_TRACE(power_cut_case(n, clean.log()[static_cast<std::size_t>(n - 1)], keeps[v]));
      restore_old_set();
      fs::create_directory(shadow);
      FaultPlatform victim(posix_platform());
      victim.model_power_loss(shadow, "set");
      victim.power_cut_at_call(n, keeps[v]);
      const int status = run(c.words, victim);
      // Every call of the clean run comes in the cut one up to the cut.
      ASSERT_EQ(status, -1) << "the run ended before call " << n << ": " << victim.output;
      ++cuts;
      if (v == 0 && n >= record) {
        for (int k = 1; k <= victim.pending_at_cut(); ++k) {
          keeps.push_back({PowerKeep::Kind::only, k});
          keeps.push_back({PowerKeep::Kind::all_but, k});
        }
      }
      fs::remove_all(shadow);
      expect_no_descriptor_left();
      FaultPlatform next(posix_platform());
      EXPECT_EQ(run(c.next, next), 0) << next.output << next.error_output;
      bool described = false;
      const Files now = files_without_description(description, &described);
      old_found += now == old_set_;
      new_found += now == kept_new_set;
      EXPECT_TRUE((now == old_set_ && !described) || (now == kept_new_set && described))
          << ::testing::PrintToString(now);
      for (const std::string& name : files()) EXPECT_EQ(name, "set") << "left behind";
    }
  }
  EXPECT_GT(old_found, 0);
  EXPECT_GT(new_found, 0);
  std::cout << cuts << " power cuts: " << old_found << " old sets, " << new_found << " new sets\n";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PowerCutTest,
    ::testing::Values(
        CutCase{"in_place", {"set/qv3", "set/qv3", "MAILER"}, {"set/qv3", "set/qv3", "NOSUCH"}},
        CutCase{"new_base", {"set/qv3", "set/out", "MAILER"}, {"set/qv3", "set/out", "NOSUCH"}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// The set's own files (its six names), without the hidden ones.
Files set_files_of(const Files& files) {
  Files set;
  for (const auto& [name, bytes] : files) {
    if (name.rfind('.', 0) != 0) set[name] = bytes;
  }
  return set;
}

// A call of the commit that fails, then a power cut at each later call: a flush on a path
// that only a failure takes must be there too. A move that fails is rolled back and the run
// ends 255: from the flush after the roll-back on, a cut leaves the old set. A flush of the
// moves that fails (just before the generation would be settled) gives the generation up and
// the run ends 0: from the flush of that path on, a cut leaves the new set.
struct FailureCase {
  const char* name;
  const char* failing;  // the call that fails: the second exchange, or the flush after them
  int status;           // how the run ends without a cut
  // The flush in question is the first after the failed call and after this one ("" for
  // none): after a roll-back, the one after the record's removal.
  const char* flushed_after;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PowerCutAfterAFailureTest : public PowerCutRuns,
                                  public ::testing::WithParamInterface<FailureCase> {
 protected:
  // The 1-based number of the call that fails, in a clean run's log.
  static int failing_call(const std::vector<std::string>& log, const std::string& failing) {
    int exchanges = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].rfind("exchange ", 0) == 0) ++exchanges;
      if (failing == "exchange" && exchanges == 2) return static_cast<int>(i + 1);
      if (failing == "sync" && exchanges > 0 && log[i].rfind("sync ", 0) == 0) {
        return static_cast<int>(i + 1);
      }
    }
    return 0;
  }
};

TEST_P(PowerCutAfterAFailureTest, FlushOfTheFailurePathHoldsTheOutcome) {
  const FailureCase& c = GetParam();
  const std::vector<std::string> words = {"set/qv3", "set/qv3", "MAILER"};
  FaultPlatform clean(posix_platform());
  ASSERT_EQ(run(words, clean), 0) << clean.output << clean.error_output;
  const Files new_set = set_files_of(files_of("set"));
  const int failing = failing_call(clean.log(), c.failing);
  ASSERT_GT(failing, 0);
  restore_old_set();
  FaultPlatform probe(posix_platform());
  probe.fail_call(failing, EIO);
  int total = 0;
  ASSERT_EQ(run(words, probe, &total), c.status) << probe.output << probe.error_output;
  // The flush of the failure's path.
  int flush = 0;
  bool after = *c.flushed_after == '\0';
  for (int i = failing; i < total && flush == 0; ++i) {
    const std::string& call = probe.log()[static_cast<std::size_t>(i)];
    if (after && call.rfind("sync ", 0) == 0) flush = i + 1;
    after = after || call.rfind(c.flushed_after, 0) == 0;
  }
  ASSERT_GT(flush, 0) << "no flush after the failure";
  const Files& outcome = c.status == 0 ? new_set : set_files_of(old_set_);
  const std::string shadow = directory() + "-shadow";
  for (int n = failing + 1; n <= total; ++n) {
    std::vector<PowerKeep> keeps = {{PowerKeep::Kind::none, 0}, {PowerKeep::Kind::all, 0}};
    for (std::size_t v = 0; v < keeps.size(); ++v) {
      SCOPED_TRACE(power_cut_case(n, probe.log()[static_cast<std::size_t>(n - 1)], keeps[v]));
      restore_old_set();
      fs::create_directory(shadow);
      FaultPlatform victim(posix_platform());
      victim.fail_call(failing, EIO);
      victim.model_power_loss(shadow, "set");
      victim.power_cut_at_call(n, keeps[v]);
      ASSERT_EQ(run(words, victim), -1) << "the run ended before call " << n;
      if (v == 0) {
        for (int k = 1; k <= victim.pending_at_cut(); ++k) {
          keeps.push_back({PowerKeep::Kind::only, k});
          keeps.push_back({PowerKeep::Kind::all_but, k});
        }
      }
      fs::remove_all(shadow);
      FaultPlatform next(posix_platform());
      EXPECT_EQ(run({"set/qv3", "set/qv3", "NOSUCH"}, next), 0) << next.output << next.error_output;
      const Files now = set_files_of(files_of("set"));
      if (n > flush) {
        EXPECT_TRUE(now == outcome) << (now == new_set ? "the new set" : "another set")
                                    << " where the run ends " << c.status;
      } else {
        EXPECT_TRUE(now == new_set || now == set_files_of(old_set_))
            << ::testing::PrintToString(files_of("set")) << next.error_output;
      }
      EXPECT_EQ(files_of("set").count(".qv3.kitprune-commit"), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, PowerCutAfterAFailureTest,
                         ::testing::Values(FailureCase{"move_rolled_back", "exchange", 255,
                                                       "remove set/.qv3.kitprune-commit"},
                                           FailureCase{"generation_given_up", "sync", 0, ""}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kitprune
