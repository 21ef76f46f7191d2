// kitset undo --forget's recorded drop of the kept generation under power cuts: cut before
// each of its calls, with every way the names changed since the last flush reaching the disk
// or not, then recovered, the generation is whole or gone, and no record is left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/power_model.h"
#include "support/test_env.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kGeneration = {
    "set/.out.kitprune-prev", "set/.out.b01.kitprune-prev", "set/.out.b02.kitprune-prev"};

class ForgetTest : public testing::RecordTest {
 protected:
  void place_generation() {
    fs::remove_all("set");
    fs::create_directory("set");
    write_file("set/out.b01", "the set");
    for (const std::string& name : kGeneration) {
      write_file(name, "kept " + name);
      ::chmod(name.c_str(), 0600);
    }
  }
  // forget_generation through `platform`; false where a power cut ended it.
  bool forget(FaultPlatform& platform) {
    set_platform(platform.pieces());
    bool kept = false;
    forget_generation(
        "set/out", [] {}, &kept);
    set_platform(fs_.pieces());
    return !platform.power_was_cut();
  }
  // How many of the generation's files stand.
  int standing() const {
    int n = 0;
    for (const std::string& name : kGeneration) n += file_exists(name);
    return n;
  }
};

TEST_F(ForgetTest, PowerCutAtEveryCallLeavesTheWholeGenerationOrNone) {
  place_generation();
  FaultPlatform clean(posix_platform());
  ASSERT_TRUE(forget(clean));
  const int total = clean.calls();
  ASSERT_EQ(standing(), 0);
  ASSERT_GT(total, 5);
  const std::string shadow = directory() + "-shadow";
  int wholes = 0, gones = 0;
  for (int n = 1; n <= total; ++n) {
    std::vector<PowerKeep> keeps = {{PowerKeep::Kind::none, 0}, {PowerKeep::Kind::all, 0}};
    for (std::size_t v = 0; v < keeps.size(); ++v) {
      SCOPED_TRACE(power_cut_case(n, clean.log()[static_cast<std::size_t>(n - 1)], keeps[v]));
      place_generation();
      fs::create_directory(shadow);
      FaultPlatform victim(posix_platform());
      victim.model_power_loss(shadow, "set");
      victim.power_cut_at_call(n, keeps[v]);
      ASSERT_FALSE(forget(victim)) << "the drop ended before call " << n;
      if (v == 0) {
        for (int k = 1; k <= victim.pending_at_cut(); ++k) {
          keeps.push_back({PowerKeep::Kind::only, k});
          keeps.push_back({PowerKeep::Kind::all_but, k});
        }
      }
      fs::remove_all(shadow);
      const Recovery recovery = recover_file_set("set/out");
      EXPECT_NE(recovery.outcome, Recovery::Outcome::cannot_complete) << recovery.detail;
      EXPECT_NE(recovery.outcome, Recovery::Outcome::untrusted) << recovery.detail;
      const int now = standing();
      EXPECT_TRUE(now == 0 || now == static_cast<int>(kGeneration.size())) << now;
      wholes += now != 0;
      gones += now == 0;
      EXPECT_FALSE(file_exists("set/.out.kitprune-commit"));
      EXPECT_EQ(read_file("set/out.b01"), "the set");
    }
  }
  EXPECT_GT(wholes, 0);
  EXPECT_GT(gones, 0);
}

}  // namespace
}  // namespace kitprune
