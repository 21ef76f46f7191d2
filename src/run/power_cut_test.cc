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
    std::string why;
    EXPECT_TRUE(parse_generation(now.at(description), &d, &why)) << why << now.at(description);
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

class PowerCutTest : public testing::RecordTest, public ::testing::WithParamInterface<CutCase> {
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
    store_arguments(static_cast<int>(argv.size()), argv.data());
    int status = -1;
    try {
      status = testing::run_in_process();
    } catch (const PowerCut&) {
    }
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
      SCOPED_TRACE("power cut before call " + std::to_string(n) + " (" +
                   clean.log()[static_cast<std::size_t>(n - 1)] + "), keeping " +
                   std::to_string(static_cast<int>(keeps[v].kind)) + ":" +
                   std::to_string(keeps[v].k));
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

}  // namespace
}  // namespace kitprune
