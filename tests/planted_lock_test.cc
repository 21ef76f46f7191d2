// A lock file that another user plants beside root's set in a shared directory: a name she
// may give to any file of hers, a commit record, a kept file or a description among them.
// Root's commands move it out of the way and make their own; none of her files ever becomes
// root's, and none of her bytes enters root's set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"
#include "transaction/record_text.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kHer = 4242;

const std::string kSmallSet =
    "app 7 EDITOR The editor\napp 12 MAILER The mailer\n"
    "cmd EDIT 25 7\ncmd MAIL 26 12\ncmd SAVE 1\nmenu FILE File\nb04 LOGIC\nb06 TABLE\n";

struct stat look(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

void write_hers(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(fsync(fd), 0);
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(chown(path.c_str(), kHer, kHer), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Her well-formed record of a replacement whose one entry moves her staging file over
// qv3.b01, as the program writes one; obeyed, it would put her bytes into root's set.
std::string her_record(const std::string& directory, const std::string& staging) {
  const struct stat mine = look(directory + "/" + staging);
  const struct stat old = look(directory + "/qv3.b01");
  return "kitprune commit 3\n" + hex_of("qv3.b01") + "\t" + hex_of(staging) + "\t\t" +
         std::to_string(mine.st_dev) + " " + std::to_string(mine.st_ino) + " " +
         std::to_string(mine.st_size) + " " + std::to_string(kHer) + "\t1 " +
         std::to_string(old.st_dev) + " " + std::to_string(old.st_ino) + "\t\nend\n";
}

struct Command {
  const char* what;
  std::string program;
  std::vector<std::string> words;
};

// What she plants at the lock name: each a file of hers with a second name there.
enum class Planted { record, kept_file, description };

TEST(PlantedLockTest, NoFileOfHersBecomesRootsAndNoneEntersTheSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for another user";
  const std::vector<Command> commands = {
      {"an in-place run", default_program(), {"qv3", "qv3", "EDITOR"}},
      {"a reader run", default_program(), {"qv3", "out", "NOSUCH"}},
      {"kitset recover", KITSET_BINARY, {"recover", "qv3"}},
      {"kitset undo", KITSET_BINARY, {"undo", "qv3"}},
      {"kitset plan", KITSET_BINARY, {"plan", "qv3", "EDITOR"}},
      {"kitset build", KITSET_BINARY, {"build", "-", "qv3", "--force"}},
  };
  const Files before = set_files("qv3", kSmallSet);
  const std::string hers(82 * 2, '~');
  for (const mode_t directory_mode : {mode_t{01777}, mode_t{01770}}) {
    for (const Planted planted : {Planted::record, Planted::kept_file, Planted::description}) {
      for (const Command& command : commands) {
        SCOPED_TRACE(std::string(command.what) + ", directory mode " +
                     std::to_string(directory_mode) + ", planted " +
                     std::to_string(static_cast<int>(planted)));
        const std::string directory = make_directory();
        place(directory, before);
        ASSERT_EQ(chown(directory.c_str(), 0, kHer), 0);
        ASSERT_EQ(chmod(directory.c_str(), directory_mode), 0);
        // Her files, each kept open by her, as she would to rewrite one later.
        std::vector<std::string> her_names;
        if (planted == Planted::record) {
          write_hers(directory + "/.qv3.b01.kitprune-1", hers, 0644);
          write_hers(directory + "/.qv3.kitprune-commit",
                     her_record(directory, ".qv3.b01.kitprune-1"), 0600);
          her_names = {".qv3.b01.kitprune-1", ".qv3.kitprune-commit"};
        } else if (planted == Planted::kept_file) {
          write_hers(directory + "/.qv3.b01.kitprune-prev", hers, 0600);
          her_names = {".qv3.b01.kitprune-prev"};
        } else {
          write_hers(directory + "/.qv3.kitprune-prev", "kitprune generation 1\n", 0600);
          her_names = {".qv3.kitprune-prev"};
        }
        // She links her own file (fs.protected_hardlinks allows it) as the set's lock file.
        ASSERT_EQ(run_as(kHer, {"ln", her_names.back(), ".qv3.kitprune-lock"}, directory), 0);
        std::vector<int> held;
        for (const std::string& name : her_names) {
          held.push_back(open((directory + "/" + name).c_str(), O_RDONLY));
          ASSERT_GE(held.back(), 0);
        }
        Invocation invocation;
        invocation.program = command.program;
        invocation.words = command.words;
        invocation.input = "app 3 VIEWER The viewer\n";
        const Outcome outcome = run_in_directory(invocation, directory);
        EXPECT_EQ(outcome.signal, 0) << outcome.errors;
        // Her files at the generation's names keep no writer out (her record is refused).
        const std::string what = command.what;
        if (planted != Planted::record && (what == "an in-place run" || what == "kitset build")) {
          EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
          EXPECT_NE(outcome.errors.find("was held by no run"), std::string::npos) << outcome.errors;
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
          struct stat st {};
          ASSERT_EQ(fstat(held[i], &st), 0);
          EXPECT_EQ(st.st_uid, static_cast<uid_t>(kHer)) << her_names[i] << outcome.errors;
          EXPECT_EQ(st.st_mode & 07777, her_names[i] == ".qv3.b01.kitprune-1" ? 0644u : 0600u)
              << her_names[i];
          close(held[i]);
        }
        // Root's set is root's, as it was or with EDITOR removed: never her bytes.
        for (const auto& [name, bytes] : set_in(directory, "qv3")) {
          EXPECT_EQ(bytes.find('~'), std::string::npos) << name << outcome.errors;
          EXPECT_EQ(look(directory + "/qv3" + name).st_uid, 0u) << name;
        }
        for (const auto& entry : fs::directory_iterator(directory)) {
          EXPECT_EQ(entry.path().filename().string().find("-take-"), std::string::npos)
              << entry.path();
        }
        fs::remove_all(directory);
      }
    }
  }
}

}  // namespace
}  // namespace kitprune::testing
