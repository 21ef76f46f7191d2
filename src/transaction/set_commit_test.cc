#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "records/record_file.h"
#include "support/record_test_support.h"
#include "support/test_env.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

// The descriptors of this process that lead into `directory` (the set's files or the
// directory itself).
std::vector<std::string> descriptors_into(const std::string& directory) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(directory, 0) == 0) {
      found.push_back(entry.path().filename().string() + " -> " + target);
    }
  }
  return found;
}

class SetCommitTest : public testing::RecordTest {
 protected:
  SetCommitTest() { write_file("out.b01", testing::record("old", 16)); }
  ~SetCommitTest() override { fs_.fail_operation("", 0, 0); }
  void stage(const std::string& extension) {
    ASSERT_TRUE(open_staged_set_file(*transaction_, "out", extension, kOutputChannel, 16));
    const std::string r = testing::record("new " + extension, 16);
    write_record(kOutputChannel, 1, r.data(), 16);
    EXPECT_EQ(close_record_file(kOutputChannel), 0);
  }
  SetTransaction* transaction_ = nullptr;
};

// However a commit ends (the run ended by an exception at the commit point, as kitset and
// the tests end it; refused; done), it leaves no descriptor open on the set or its
// directory once the staging is discarded.
TEST_F(SetCommitTest, NoDescriptorIsLeftHoweverTheCommitEnds) {
  struct Case {
    const char* what;
    bool ends_at_commit_point;
    const char* failing;  // an operation whose first call fails; "" for none
  };
  const Case cases[] = {
      {"the process ends at the commit point", true, ""},
      {"the record cannot be written", false, "create_new"},
      {"a move fails and is rolled back", false, "rename"},
      {"the commit is done", false, ""},
  };
  const std::string directory = std::filesystem::canonical(this->directory()).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(descriptors_into(directory), std::vector<std::string>{});
    transaction_ = &begin_set_transaction();
    stage("b01");
    stage("b02");
    fs_.refuse_operation("exchange", EINVAL);  // moves by rename, which can be made to fail
    if (*c.failing != '\0') fs_.fail_operation(c.failing, 1, EIO);
    bool ended = false;
    try {
      transaction_->commit("out", [&] {
        if (c.ends_at_commit_point) throw ProcessEnded{9};
      });
    } catch (const ProcessEnded&) {
      ended = true;
    }
    fs_.fail_operation("", 0, 0);
    fs_.refuse_operation("exchange", 0);
    EXPECT_EQ(ended, c.ends_at_commit_point);
    discard_set_transaction();
    EXPECT_EQ(descriptors_into(directory), std::vector<std::string>{});
  }
}

// A replacement that ends as an object, without a discard (its owner let go of it, or the
// process state made new), takes its staging files and their descriptors with it: those the
// record layer still held, and those a commit thrown out of at its point had taken.
TEST_F(SetCommitTest, AnEndedTransactionLeavesNothingStaged) {
  const std::string directory = std::filesystem::canonical(this->directory()).string();
  for (const bool committing : {false, true}) {
    SCOPED_TRACE(committing ? "thrown out of the commit" : "never committed");
    transaction_ = &begin_set_transaction();
    stage("b01");
    stage("b02");
    if (committing) {
      EXPECT_THROW(transaction_->commit("out", [] { throw ProcessEnded{9}; }), ProcessEnded);
    }
    EXPECT_EQ(files().size(), 3u);  // out.b01 and the two staging files
    transaction_state().under_way.reset();
    EXPECT_FALSE(staging_active());
    EXPECT_EQ(files(), std::vector<std::string>{"out.b01"});
    EXPECT_EQ(descriptors_into(directory), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kitprune
