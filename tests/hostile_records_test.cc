// Records of a replacement planted by another user in a shared directory (mode 1777): none is
// obeyed by root's runs, whichever set they play on, and kitset recover obeys another
// user's record only when root trusts its owner, and then only for the set's own names. In
// every case nothing in the directory changes: not the set, not another user's files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kAttacker = 4242;
constexpr int kVictim = 4343;

const std::string kSet =
    "app 7 EDITOR The editor\napp 12 MAILER The mailer\ncmd EDIT 25 7\ncmd MAIL 26 12\n"
    "menu FILE File\nb04 LOGIC\nb06 TABLE\n";

std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

std::string identity(const std::string& path, bool with_owner) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "0 0 0" + std::string(with_owner ? " 0" : "");
  std::string text = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  if (with_owner) text += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_uid);
  return text;
}

// Everything in the directory: names, bytes, modes and owners.
std::string snapshot(const std::string& directory) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat st;
    lstat(entry.path().c_str(), &st);
    text += entry.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
            std::to_string(st.st_uid) + " " + std::to_string(st.st_ino) + " " +
            (S_ISREG(st.st_mode) ? read_whole(entry.path().string()) : std::string()) + "\n";
  }
  return text;
}

struct Hostile {
  const char* name;
  std::string target;   // the name the record would move a file to
  std::string staging;  // the file it would move there
  int staging_owner;    // who made that file
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileRecordTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileRecordTest, NothingChangesAnywhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const Hostile& h = GetParam();
  const std::string shared = make_directory();
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  place(shared, set_files("qv3", kSet));
  // Another user's private file, and the planted file that would replace a target.
  ASSERT_EQ(run_as(kVictim, {"sh", "-c", "printf secret > victim; chmod 600 victim"}, shared), 0);
  const bool staging_in_directory = h.staging.find('/') == std::string::npos;
  if (staging_in_directory) {
    ASSERT_EQ(run_as(h.staging_owner, {"sh", "-c", "cat > \"$0\"", h.staging}, shared, "planted"),
              0);
  }
  const std::string aside = h.staging + "-old";
  const std::string record = "kitprune commit 2\n" + hex(h.target) + "\t" + hex(h.staging) + "\t" +
                             hex(aside) + "\t" + identity(shared + "/" + h.staging, true) + "\t1 " +
                             identity(shared + "/" + h.target, false) + "\nend\n";
  ASSERT_EQ(
      run_as(kAttacker, {"sh", "-c", "cat > .qv3.kitprune-commit; chmod 600 .qv3.kitprune-commit"},
             shared, record),
      0);
  fs::create_directory(shared + "/elsewhere");
  const std::string before = snapshot(shared);

  struct Run {
    const char* what;
    std::string program;
    std::vector<std::string> words;
    std::string directory;
    int status;
  };
  const Run runs[] = {
      {"a run in place", default_program(), {"qv3", "qv3", "NOSUCH"}, shared, 255},
      {"a run that only reads the set",
       default_program(),
       {"../qv3", "out", "NOSUCH"},
       shared + "/elsewhere",
       255},
      {"kitset recover", KITSET_BINARY, {"recover", "qv3"}, shared, 2},
      {"kitset recover trusting the owner",
       KITSET_BINARY,
       {"recover", "--trust-owner", "qv3"},
       shared,
       2},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    Invocation invocation;
    invocation.program = run.program;
    invocation.words = run.words;
    const Outcome outcome = run_in_directory(invocation, run.directory);
    EXPECT_EQ(outcome.status, run.status) << outcome.output << outcome.errors;
    EXPECT_NE(outcome.errors.find(".qv3.kitprune-commit"), std::string::npos) << outcome.errors;
    EXPECT_EQ(snapshot(shared), before);
  }
  // The record's owner is named where the run refuses it.
  Invocation plain;
  plain.words = {"qv3", "qv3", "NOSUCH"};
  EXPECT_NE(run_in_directory(plain, shared).errors.find("user 4242"), std::string::npos);
  fs::remove_all(shared);
}

INSTANTIATE_TEST_SUITE_P(
    Planted, HostileRecordTest,
    ::testing::Values(
        Hostile{"another_users_file_as_target", "victim", ".victim.kitprune-1", kAttacker},
        Hostile{"a_file_of_another_set", "other.b01", ".other.b01.kitprune-1", kAttacker},
        Hostile{"dot_dot", "..", ".qv3.b01.kitprune-1", kAttacker},
        Hostile{"a_path_with_a_slash", "../qv3.b01", ".qv3.b01.kitprune-1", kAttacker},
        Hostile{"a_path_from_the_root", "/etc/kitprune-planted", ".qv3.b01.kitprune-1", kAttacker},
        Hostile{"a_nul_in_the_name", std::string("qv3.b01\0victim", 14), ".qv3.b01.kitprune-1",
                kAttacker},
        Hostile{"a_staging_name_of_another_file", "qv3.b01", ".qv3.b02.kitprune-1", kAttacker},
        Hostile{"a_staging_file_of_another_owner", "qv3.b01", ".qv3.b01.kitprune-1", kVictim},
        Hostile{"a_staging_file_of_root", "qv3.b01", ".qv3.b01.kitprune-1", 0}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// A record of the set's own names, its staging file the attacker's own: no ordinary run obeys
// it, kitset check reports it, and kitset recover --trust-owner completes it only where she
// could have made that replacement herself: every file it replaces hers, in a directory she
// may write. Only there does a refusal advise --trust-owner.
struct TrustCase {
  const char* name;
  mode_t directory_mode;
  int directory_owner;
  int set_owner;      // of the set's files
  const char* named;  // the file a refusal names ("": the directory); nullptr: honoured
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustOwnerTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustOwnerTest, CompletesOnlyWhatTheRecordsOwnerCouldHaveDone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const TrustCase& c = GetParam();
  const std::string shared = make_directory();
  place(shared, set_files("qv3", kSet));
  for (const auto& entry : fs::directory_iterator(shared)) {
    ASSERT_EQ(chown(entry.path().c_str(), c.set_owner, c.set_owner), 0);
  }
  ASSERT_EQ(chown(shared.c_str(), c.directory_owner, c.directory_owner), 0);
  ASSERT_EQ(chmod(shared.c_str(), c.directory_mode), 0);
  // Planted where she may create files; made hers either way.
  const std::string staging = shared + "/.qv3.b01.kitprune-1";
  std::ofstream(staging) << "planted";
  ASSERT_EQ(chown(staging.c_str(), kAttacker, kAttacker), 0);
  const std::string record = "kitprune commit 2\n" + hex("qv3.b01") + "\t" +
                             hex(".qv3.b01.kitprune-1") + "\t" + hex(".qv3.b01.kitprune-1-old") +
                             "\t" + identity(staging, true) + "\t1 " +
                             identity(shared + "/qv3.b01", false) + "\nend\n";
  const std::string record_path = shared + "/.qv3.kitprune-commit";
  std::ofstream(record_path) << record;
  ASSERT_EQ(chown(record_path.c_str(), kAttacker, kAttacker), 0);
  ASSERT_EQ(chmod(record_path.c_str(), 0600), 0);
  const std::string before = snapshot(shared);

  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"qv3", "qv3", "NOSUCH"}, {"qv3", "out", "EDITOR"}}) {
    Invocation run;
    run.words = words;
    const Outcome outcome = run_in_directory(run, shared);
    EXPECT_EQ(outcome.status, 255) << outcome.output;
    EXPECT_NE(outcome.errors.find("belongs to user 4242"), std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.errors.find("--trust-owner") != std::string::npos, c.named == nullptr)
        << outcome.errors;
    EXPECT_EQ(snapshot(shared), before);
  }
  Invocation check;
  check.program = KITSET_BINARY;
  check.words = {"check", "qv3"};
  const Outcome checked = run_in_directory(check, shared);
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.output.find("not obeyed"), std::string::npos) << checked.output;

  Invocation trusted;
  trusted.program = KITSET_BINARY;
  trusted.words = {"recover", "--trust-owner", "qv3"};
  const Outcome outcome = run_in_directory(trusted, shared);
  if (c.named == nullptr) {
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(read_whole(shared + "/qv3.b01"), "planted");
  } else {
    EXPECT_EQ(outcome.status, 2);
    const std::string named = *c.named == '\0' ? "directory " + shared : c.named;
    EXPECT_NE(outcome.errors.find(named + " "), std::string::npos) << outcome.errors;
    EXPECT_EQ(snapshot(shared), before);
  }
  fs::remove_all(shared);
}

INSTANTIATE_TEST_SUITE_P(
    Records, TrustOwnerTest,
    ::testing::Values(
        // Her own set in her own directory: what she could have completed herself.
        TrustCase{"her_set_in_her_directory", 0755, kAttacker, kAttacker, nullptr},
        TrustCase{"her_set_in_a_sticky_directory", 01777, 0, kAttacker, nullptr},
        // Root's set: she could never have replaced its files.
        TrustCase{"roots_set_in_a_sticky_directory", 01777, 0, 0, "qv3.b01"},
        TrustCase{"roots_set_where_all_may_write", 0777, 0, 0, "qv3.b01"},
        TrustCase{"roots_set_in_her_directory", 0755, kAttacker, 0, "qv3.b01"},
        // Her set where she may not write.
        TrustCase{"her_set_in_roots_directory", 0755, 0, kAttacker, ""},
        TrustCase{"her_set_where_only_a_group_may_write", 0775, 0, kAttacker, ""}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

// Her record of drop lines alone (as kitset undo --forget writes them) beside root's set in a
// sticky directory, naming root's kept generation: no run obeys it, and root's kitset recover
// --trust-owner refuses it, naming root's file, and advises nothing. Root's generation stays.
TEST(TrustOwnerGenerationTest, HerRecordDoesNotDropRootsGeneration) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const std::string shared = make_directory();
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  place(shared, set_files("qv3", kSet));
  Invocation first;
  first.words = {"qv3", "qv3", "EDITOR"};
  ASSERT_EQ(run_in_directory(first, shared).status, 0);
  std::string record = "kitprune commit 3\n";
  for (const char* name : {".qv3.kitprune-prev", ".qv3.b01.kitprune-prev"}) {
    ASSERT_TRUE(fs::exists(shared + "/" + name)) << name;
    record += "drop\t" + hex(name) + "\t" + identity(shared + "/" + name, false) + "\n";
  }
  record += "end\n";
  ASSERT_EQ(
      run_as(kAttacker, {"sh", "-c", "cat > .qv3.kitprune-commit; chmod 600 .qv3.kitprune-commit"},
             shared, record),
      0);
  const std::string before = snapshot(shared);
  struct Run {
    std::string program;
    std::vector<std::string> words;
    int status;
  };
  for (const Run& run :
       {Run{default_program(), {"qv3", "qv3", "NOSUCH"}, 255},
        Run{KITSET_BINARY, {"recover", "qv3"}, 2}, Run{KITSET_BINARY, {"undo", "qv3"}, 2},
        Run{KITSET_BINARY, {"recover", "--trust-owner", "qv3"}, 2}}) {
    SCOPED_TRACE(run.words.front() + " " + run.words[1]);
    Invocation invocation;
    invocation.program = run.program;
    invocation.words = run.words;
    const Outcome outcome = run_in_directory(invocation, shared);
    EXPECT_EQ(outcome.status, run.status) << outcome.output << outcome.errors;
    EXPECT_EQ(outcome.errors.find("--trust-owner"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find(".qv3.kitprune-prev belongs to user 0"), std::string::npos)
        << outcome.errors;
    EXPECT_EQ(snapshot(shared), before);
  }
  fs::remove_all(shared);
}

// Her own run in her own directory, killed past its commit point with a generation standing:
// root's kitset recover --trust-owner settles the generation as hers (every file there stays
// or becomes hers: none root's), so that her undo and --forget afterwards are honoured.
TEST(TrustOwnerGenerationTest, TheGenerationSettledForHerIsHers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const auto owners = [](const std::string& directory) {
    std::string not_hers;
    for (const auto& entry : fs::directory_iterator(directory)) {
      struct stat st;
      if (lstat(entry.path().c_str(), &st) != 0 || st.st_uid != static_cast<uid_t>(kAttacker)) {
        not_hers += entry.path().filename().string() + " ";
      }
    }
    return not_hers;
  };
  const auto as_her = [](const std::string& directory, const std::vector<std::string>& words,
                         const std::map<std::string, std::optional<std::string>>& env = {}) {
    Invocation run;
    run.program = words.front();
    run.words.assign(words.begin() + 1, words.end());
    run.user = run.group = kAttacker;
    run.environment = env;
    return run_in_directory(run, directory);
  };
  const auto after_her_first_run = [&] {
    const std::string directory = make_directory();
    place(directory, set_files("qv3", kSet));
    EXPECT_EQ(as_her(directory, {default_program(), "qv3", "qv3", "EDITOR"}).status, 0);
    return directory;
  };
  int calls = 0;
  {
    const std::string probe = after_her_first_run();
    as_her(probe, {fault_runner(), "qv3", "qv3", "MAILER"},
           {{"KITPRUNE_COUNT_FILE", probe + "/calls.log"}});
    const std::string text = read_whole(probe + "/calls.log");
    ASSERT_EQ(text.rfind("calls ", 0), 0u) << text;
    calls = std::stoi(text.substr(6));
    fs::remove_all(probe);
  }
  int settled = 0;
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("her run killed at call " + std::to_string(n));
    const std::string d = after_her_first_run();
    const Outcome killed = as_her(d, {fault_runner(), "qv3", "qv3", "MAILER"},
                                  {{"KITPRUNE_KILL_CALL", std::to_string(n)}});
    ASSERT_EQ(killed.signal, SIGKILL);
    if (!fs::exists(d + "/.qv3.kitprune-commit")) {
      fs::remove_all(d);
      continue;
    }
    Invocation recover;
    recover.program = KITSET_BINARY;
    recover.words = {"recover", "--trust-owner", "qv3"};
    const Outcome recovered = run_in_directory(recover, d);
    EXPECT_NE(recovered.status, 2) << recovered.errors;
    EXPECT_EQ(owners(d), "");
    if (fs::exists(d + "/.qv3.kitprune-prev")) {
      ++settled;
      EXPECT_EQ(run_as(kAttacker, {KITSET_BINARY, "undo", "qv3"}, d), 0);
      EXPECT_EQ(run_as(kAttacker, {KITSET_BINARY, "undo", "--forget", "qv3"}, d), 0);
      EXPECT_FALSE(fs::exists(d + "/.qv3.kitprune-prev"));
    }
    fs::remove_all(d);
  }
  EXPECT_GT(settled, 0);
}

}  // namespace
}  // namespace kitprune::testing
