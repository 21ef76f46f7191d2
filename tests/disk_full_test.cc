// Runs that really run out of room: on a 64 KiB file system made for the test (in a mount
// namespace of its own, so that nobody else sees it), and under a file-size limit. An
// in-place run that cannot write its output must leave the set exactly as it was and no
// scratch or staging file behind, and say so with the error line.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

// Three applications and 15 commands, so that ".b01" and ".b02" stay within one 4 KiB page
// (3984 bytes), and 400 menus with a ".b05" file of one entry: the rebuilt ".b05" file
// (about 9.9 KB, 3 pages) is the one that does not fit. The set takes 11 pages of the 16.
std::string disk_description() {
  std::string d =
      "app 3 SHELL Shell tools\n"
      "app 7 EDITOR The editor\n"
      "app 9 VIEWER The viewer\n";
  static const char* const kPatterns[] = {"25 7", "26 7", "1 9"};
  for (int i = 0; i < 15; ++i) {
    char line[48];
    std::snprintf(line, sizeof line, "cmd C%03d %s\n", i, kPatterns[i % 3]);
    d += line;
  }
  for (int i = 0; i < 400; ++i) {
    char line[48];
    std::snprintf(line, sizeof line, "menu M%03d Menu %d\n", i, i);
    d += line;
  }
  d += "entry C002 1 4\n"
       "b04 fourth\n"
       "b06 sixth\n";
  return d;
}

struct DiskCase {
  const char* name;
  enum class Limit { full_file_system, file_size_limit } limit;
  std::size_t filler;        // bytes of another file that takes room before the run
  int error;                 // what the write meets: ENOSPC or EFBIG
  const char* failing_file;  // the file whose write must fail, "" when not settled
};

using Limit = DiskCase::Limit;

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kFillerName = "filler";
constexpr std::size_t kPage = 4096;

std::string last_line(const std::string& output) {
  std::string text = output;
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
    text.resize(text.size() - 2);
  const std::size_t end = text.rfind("\r\n");
  return end == std::string::npos ? text : text.substr(end + 2);
}

// A small tmpfs on a new directory, made TMPDIR (where the harness makes its run
// directories) until release: then TMPDIR is as it was and the file system is gone.
class SmallTmpdir {
 public:
  SmallTmpdir() = default;
  SmallTmpdir(const SmallTmpdir&) = delete;
  SmallTmpdir& operator=(const SmallTmpdir&) = delete;
  ~SmallTmpdir() { release(); }

  // "" once mounted; else why not, for the test to be skipped (a directory that cannot be
  // made fails the test as well).
  std::string mount(const char* prefix, const char* size) {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << std::strerror(errno);
      return "no directory for the file system";
    }
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      const std::string error = std::strerror(errno);
      rmdir(pattern.c_str());
      return "mounting a " + std::string(size) + " tmpfs refused: " + error;
    }
    mount_point_ = pattern;
    if (const char* old = getenv("TMPDIR")) old_tmpdir_ = old;
    had_tmpdir_ = getenv("TMPDIR") != nullptr;
    setenv("TMPDIR", mount_point_.c_str(), 1);
    return "";
  }

  void release() {
    if (mount_point_.empty()) return;
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    umount2(mount_point_.c_str(), MNT_DETACH);
    rmdir(mount_point_.c_str());
    mount_point_.clear();
  }

 private:
  std::string mount_point_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

class DiskFull : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override {
    if (GetParam().limit == Limit::full_file_system) {
      if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
      std::string why;
      if (!enter_private_mounts(&why)) GTEST_SKIP() << why;
      if (why = tmpdir_.mount("disk-full", "64k"); !why.empty()) GTEST_SKIP() << why;
    } else {
      // The limit's signal would end the program before its write could fail; ignored here,
      // it stays ignored in the program.
      old_sigxfsz_ = signal(SIGXFSZ, SIG_IGN);
      ignoring_sigxfsz_ = true;
    }
  }

  void TearDown() override {
    if (ignoring_sigxfsz_) signal(SIGXFSZ, old_sigxfsz_);
    tmpdir_.release();
  }

  SmallTmpdir tmpdir_;
  sighandler_t old_sigxfsz_ = SIG_DFL;
  bool ignoring_sigxfsz_ = false;
};

TEST_P(DiskFull, InPlaceRunThatCannotWriteLeavesTheSet) {
  const DiskCase& c = GetParam();
  Invocation invocation;
  invocation.sets = {{"qv3", disk_description()}};
  const std::vector<std::string> words = {"qv3", "qv3", "EDITOR"};
  if (c.limit == Limit::file_size_limit) {
    // dash and POSIX count ulimit -f in blocks of 512 bytes: no file beyond 4096 bytes.
    invocation.program = "/bin/sh";
    invocation.words = {"-c", "ulimit -f 8 && exec \"$0\" \"$@\"", default_program()};
    invocation.words.insert(invocation.words.end(), words.begin(), words.end());
  } else {
    invocation.words = words;
  }
  if (c.filler > 0) invocation.files[kFillerName] = std::string(c.filler, 'f');
  auto placed = set_files("qv3", disk_description());
  if (c.filler > 0) placed[kFillerName] = invocation.files[kFillerName];

  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 255) << outcome.output;
  const std::string line = last_line(outcome.output);
  EXPECT_EQ(line.rfind("*ERR* IO-09 ", 0), 0u) << "last line: " << line;
  EXPECT_NE(line.find(std::strerror(c.error)), std::string::npos) << "last line: " << line;
  if (*c.failing_file != '\0') {
    EXPECT_NE(line.find(std::string("writing ") + c.failing_file), std::string::npos)
        << "the run did not fail where the set was being replaced: " << line;
  }
  // Byte for byte the set as placed, and nothing else.
  for (const auto& [name, bytes] : placed) {
    const auto it = outcome.files.find(name);
    if (it == outcome.files.end()) {
      ADD_FAILURE() << name << " is gone";
    } else {
      EXPECT_TRUE(it->second == bytes) << name << " changed: " << bytes.size() << " bytes before, "
                                       << it->second.size() << " after";
    }
  }
  for (const auto& [name, bytes] : outcome.files) {
    EXPECT_TRUE(placed.count(name) == 1)
        << "left behind: " << name << " (" << bytes.size() << " bytes)";
  }
  EXPECT_TRUE(outcome.other_entries.empty()) << ::testing::PrintToString(outcome.other_entries);
}

// The pages a file takes on the small file system.
std::size_t pages_of(const std::string& bytes) { return (bytes.size() + kPage - 1) / kPage; }

// A run needs no more room than its new files beside the old ones: where the generation of
// the run before stands in the way, it is dropped first (standard error says so), and the
// run keeps its own. Once the first run is done, a filler takes all room but a page.
TEST(TightDisk, RunDropsTheGenerationThatStandsInTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
  std::string why;
  if (!enter_private_mounts(&why)) GTEST_SKIP() << why;
  // Many commands of two applications: the commands file takes most of the room.
  std::string description = "app 1 FIRST\napp 2 SECOND\n";
  for (int i = 0; i < 60; ++i) description += "cmd F" + std::to_string(i) + " 25 1\n";
  for (int i = 0; i < 60; ++i) description += "cmd S" + std::to_string(i) + " 25 2\n";
  description += "menu M\nb04 four\nb06 six\n";
  // What the second run writes, from a run on an ordinary disk.
  Invocation first, second;
  first.words = {"qv3", "qv3", "FIRST"};
  second.words = {"qv3", "qv3", "SECOND"};
  first.sets = {{"qv3", description}};
  const Outcome reference = run_in_fresh_directory(first);
  ASSERT_EQ(reference.status, 0);
  const std::string scratch = make_directory();
  ASSERT_FALSE(scratch.empty());
  for (const auto& [name, bytes] : reference.files) place(scratch, {{name, bytes}});
  const Outcome expected = run_in_directory(second, scratch);
  remove_run_directory(scratch);
  ASSERT_EQ(expected.status, 0);

  std::string pattern = std::filesystem::temp_directory_path().string() + "/tight-disk-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  const std::string mount_point = pattern;
  ASSERT_EQ(mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0)
      << std::strerror(errno);
  const std::string directory = mount_point + "/run";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  place(directory, set_files("qv3", description));
  const Outcome ran = run_in_directory(first, directory);
  ASSERT_EQ(ran.status, 0) << ran.errors;
  std::size_t kept_pages = 0, new_pages = 0;
  for (const auto& [name, bytes] : generation_in(directory)) kept_pages += pages_of(bytes);
  for (const char* name : {"qv3.b01", "qv3.b02", "qv3.b05"}) {
    new_pages += pages_of(expected.files.at(name));
  }
  // A filler leaves one free page: too little for the new files while the generation
  // stands, room enough once it is dropped.
  ASSERT_GT(kept_pages + 1, new_pages + 2) << "the generation must make room enough";
  struct statvfs fs;
  ASSERT_EQ(statvfs(mount_point.c_str(), &fs), 0);
  const std::uint64_t free_pages = fs.f_bavail * fs.f_frsize / kPage;
  ASSERT_GT(free_pages, 1u);
  place(mount_point, {{kFillerName, std::string((free_pages - 1) * kPage, 'f')}});
  ASSERT_EQ(statvfs(mount_point.c_str(), &fs), 0);
  ASSERT_LT(fs.f_bavail * fs.f_frsize, new_pages * kPage) << "the new files must not fit";
  const Outcome tight = run_in_directory(second, directory);
  EXPECT_EQ(tight.status, 0) << tight.output << tight.errors;
  EXPECT_NE(tight.errors.find("dropped the kept previous generation"), std::string::npos)
      << tight.errors;
  for (const char* name : {"qv3.b01", "qv3.b02", "qv3.b03", "qv3.b04", "qv3.b05", "qv3.b06"}) {
    EXPECT_TRUE(tight.files.count(name) && tight.files.at(name) == expected.files.at(name)) << name;
  }
  // The run kept its own generation: the first run's files.
  for (const char* name : {"qv3.b01", "qv3.b02", "qv3.b05"}) {
    const std::string kept = std::string(".") + name + ".kitprune-prev";
    EXPECT_TRUE(tight.generation.count(kept) && tight.generation.at(kept) == ran.files.at(name))
        << kept;
  }
  EXPECT_EQ(tight.files.size(), 6u) << ::testing::PrintToString(tight.files);
  umount2(mount_point.c_str(), MNT_DETACH);
  rmdir(mount_point.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DiskFull,
    ::testing::Values(
        // Scratch copies this small stay in the record layer's buffers and take no room.
        // The set and the filler take 13 pages: the staged ".b01" and ".b02" files fit (15),
        // the staged ".b05" file (3 pages) does not.
        DiskCase{"index_on_full_file_system", Limit::full_file_system, 2 * kPage, ENOSPC,
                 "qv3.b05"},
        // 15 pages taken: the staged ".b01" file takes the last page, ".b02" finds none.
        DiskCase{"commands_on_full_file_system", Limit::full_file_system, 4 * kPage, ENOSPC,
                 "qv3.b02"},
        DiskCase{"index_over_file_size_limit", Limit::file_size_limit, 0, EFBIG, "qv3.b05"}),
    [](const ::testing::TestParamInfo<DiskCase>& info) { return info.param.name; });

// A current directory with no room left at all: a run that never needs to write there goes
// on. Its scratch files are made there, empty, and its scratch copies read the principal
// files until they are first written; the ".b01" is larger than the record layer's buffer,
// so a copy of it would have to reach the full file system.
struct FullDirectoryCase {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  std::string output;     // standard output after the announcement
  bool output_elsewhere;  // the output set in out/, a file system with room
};

void PrintTo(const FullDirectoryCase& c, std::ostream* os) { *os << c.name; }

std::string big_description() {
  std::string d = "app 7 EDITOR The editor\n";
  for (int i = 0; i < 400; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "app %d APP%03d Application %d\n", i % 900 + 10, i, i);
    d += line;
  }
  return d + "cmd EDIT 25 7\ncmd LIST 1 0\nmenu MAIN Main\nb04 fourth\nb06 sixth\n";
}

class FullCurrentDirectory : public ::testing::TestWithParam<FullDirectoryCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
    std::string why;
    if (!enter_private_mounts(&why)) GTEST_SKIP() << why;
    if (why = tmpdir_.mount("full-dir", "256k"); !why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override { tmpdir_.release(); }

  SmallTmpdir tmpdir_;
};

TEST_P(FullCurrentDirectory, ARunThatWritesNothingThereGoesOn) {
  const FullDirectoryCase& c = GetParam();
  Invocation invocation;
  invocation.sets = {{"qv3", big_description()}};
  invocation.words = c.words;
  invocation.input = c.input;
  invocation.keep_directory = true;
  std::string mount_error;
  invocation.prepare = [&](const std::string& directory) {
    if (c.output_elsewhere) {
      const std::string out = directory + "/out";
      if (mkdir(out.c_str(), 0755) != 0 ||
          mount("tmpfs", out.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        mount_error = std::strerror(errno);
      }
    }
    // Every block of the file system taken.
    const int fd = open((directory + "/" + kFillerName).c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(kPage, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) close(fd);
  };
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  ASSERT_EQ(mount_error, "");
  const std::string output_base = c.output_elsewhere ? "out/qv3" : "qv3";
  const std::string announced =
      "# kitprune V.1.0 #\r\nPrincipal binary files qv3.b0#\r\nOutput binary files " + output_base +
      ".b0#\r\nWorking ...\r\n";
  if (c.input.empty()) {
    EXPECT_EQ(outcome.output, announced + c.output) << outcome.errors;
  } else {
    // The listing of the 401 applications, then the prompt.
    EXPECT_EQ(outcome.output.rfind(announced + "   7EDITOR ", 0), 0u) << outcome.errors;
    EXPECT_TRUE(outcome.output.ends_with(
        "\r\n Name of application you want remove (case sensitive):" + c.output))
        << outcome.output.substr(outcome.output.size() -
                                 std::min<std::size_t>(200, outcome.output.size()));
  }
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  std::map<std::string, std::string> expected = set_files("qv3", big_description());
  if (c.output_elsewhere) {
    std::string less = big_description();
    less.erase(0, less.find('\n') + 1);  // the app line of EDITOR
    less.erase(less.find("cmd EDIT"), std::string("cmd EDIT 25 7\n").size());  // its command
    for (const auto& [name, bytes] : set_files("out/qv3", less)) expected[name] = bytes;
  }
  for (const auto& [name, bytes] : expected) {
    const auto it = outcome.files.find(name);
    ASSERT_NE(it, outcome.files.end()) << name << " missing";
    EXPECT_TRUE(it->second == bytes) << name << " differs";
  }
  for (const auto& [name, bytes] : outcome.files) {
    EXPECT_TRUE(expected.count(name) == 1 || name == kFillerName) << "left behind: " << name;
  }
  if (c.output_elsewhere) umount2((outcome.directory + "/out").c_str(), MNT_DETACH);
  remove_run_directory(outcome.directory);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FullCurrentDirectory,
    ::testing::Values(FullDirectoryCase{"name_not_found_in_place",
                                        {"qv3", "qv3", "NOSUCH"},
                                        "",
                                        "Removing application NOSUCH\r\n",
                                        false},
                      FullDirectoryCase{
                          "prompted_run_answered_blank", {"qv3", "qv3"}, "\n", "", false},
                      FullDirectoryCase{"output_set_in_a_directory_with_room",
                                        {"qv3", "out/qv3", "EDITOR"},
                                        "",
                                        "Removing application EDITOR\r\n",
                                        true}),
    [](const ::testing::TestParamInfo<FullDirectoryCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// A nearly full file system holding the demo set: every size from what stands (the set, and
// the generation where one stands) alone upward, a page at a time, in place and into a new
// base. The kept generation is never worth a stuck set: each run ends 0 with the new set or
// 255 with the old one and never leaves a record, and afterwards kitset recover, kitset undo
// --forget, a KITPRUNE_UNDO=0 run and a further run all go on, each ending so too.

std::string demo_description() {
  std::ifstream in(DEMO_DESCRIPTION, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using FileMap = std::map<std::string, std::string>;

// The members of the set `base` among the files, by extension.
FileMap set_of(const FileMap& files, const std::string& base) {
  FileMap set;
  for (const auto& [name, bytes] : files) {
    if (name.rfind(base + ".b0", 0) == 0) set[name.substr(base.size())] = bytes;
  }
  return set;
}

Outcome run_there(const std::string& directory, const std::string& program,
                  const std::vector<std::string>& words,
                  const std::map<std::string, std::optional<std::string>>& environment = {}) {
  Invocation invocation;
  invocation.program = program;
  invocation.words = words;
  invocation.environment = environment;
  Outcome outcome = run_in_directory(invocation, directory);
  EXPECT_EQ(outcome.failure, "");
  return outcome;
}

// What the run of `words` makes of the set `output` from these files (the sets only), on an
// ordinary disk.
FileMap reference(const FileMap& files, const std::vector<std::string>& words,
                  const std::string& output) {
  const std::string d = make_directory();
  for (const auto& [name, bytes] : files) {
    if (name.rfind('.', 0) != 0 && name.find('/') == std::string::npos) {
      place(d, {{name, bytes}});
    }
  }
  const Outcome outcome = run_there(d, default_program(), words);
  remove_run_directory(d);
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  return set_of(outcome.files, output);
}

// A run on the nearly full disk ends 0 with `after`, or 255 with the set as it was; no
// record of either set stays, and nothing is left to a later run.
void expect_whole(const Outcome& outcome, const std::string& output, const FileMap& before,
                  const FileMap& after) {
  EXPECT_TRUE(outcome.status == 0 || outcome.status == 255) << outcome.status << outcome.errors;
  for (const std::string& base : {std::string("qv3"), output}) {
    EXPECT_EQ(outcome.files.count("." + base + ".kitprune-commit"), 0u) << outcome.errors;
  }
  EXPECT_EQ(outcome.errors.find("by the next run"), std::string::npos) << outcome.errors;
  EXPECT_EQ(outcome.errors.find("earlier run"), std::string::npos) << outcome.errors;
  EXPECT_TRUE(set_of(outcome.files, output) == (outcome.status == 0 ? after : before))
      << "status " << outcome.status << ", the set neither old nor new: " << outcome.errors;
}

// The pages in use on the file system at `mount_point`, and the file system shrunk to hold
// `pages` in all.
std::uint64_t used_pages(const std::string& mount_point) {
  struct statvfs fs;
  if (statvfs(mount_point.c_str(), &fs) != 0) return 0;
  return (fs.f_blocks - fs.f_bfree) * fs.f_frsize / kPage;
}
bool shrink_to(const std::string& mount_point, std::uint64_t pages) {
  const std::string options = "size=" + std::to_string(pages * kPage / 1024) + "k";
  return mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
}

// The runs after the one on the nearly full disk, from the files it left (a new base that
// was never made is made from the principal set).
void expect_usable_after(const std::string& d, const std::string& output, FileMap files) {
  const std::string base = set_of(files, output).empty() ? "qv3" : output;
  const Outcome recovered = run_there(d, KITSET_BINARY, {"recover", base});
  EXPECT_EQ(recovered.status, 1) << recovered.output << recovered.errors;
  EXPECT_EQ(recovered.output, "nothing to complete for " + base + "\n");
  const Outcome forgot = run_there(d, KITSET_BINARY, {"undo", "--forget", base});
  EXPECT_TRUE(forgot.status == 0 || forgot.status == 1) << forgot.output << forgot.errors;
  EXPECT_EQ(forgot.files.count("." + base + ".kitprune-commit"), 0u);
  for (const auto& [name, environment] :
       std::vector<std::pair<std::string, std::map<std::string, std::optional<std::string>>>>{
           {"PRINTER", {{"KITPRUNE_UNDO", "0"}}}, {"CALENDAR", {}}}) {
    SCOPED_TRACE("then " + name);
    const std::string principal = set_of(files, output).empty() ? "qv3" : output;
    const std::vector<std::string> words = {principal, output, name};
    const FileMap after = reference(files, words, output);
    const Outcome next = run_there(d, default_program(), words, environment);
    expect_whole(next, output, set_of(files, output), after);
    files = next.files;
  }
}

TEST(NearlyFullDiskTest, EverySizeEndsWithAUsableSet) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
  std::string why;
  if (!enter_private_mounts(&why)) GTEST_SKIP() << why;
  const std::string description = demo_description();
  ASSERT_FALSE(description.empty());
  // The new files of a run into a new base and its record and description take 10 pages:
  // beyond 14 free pages every run fits.
  constexpr std::uint64_t kMostFree = 14;
  for (const bool in_place : {true, false}) {
    for (const bool generation : {false, true}) {
      const std::string output = in_place ? "qv3" : "out";
      for (std::uint64_t free = 0; free <= kMostFree; ++free) {
        SCOPED_TRACE(std::string(in_place ? "in place" : "into a new base") +
                     (generation ? ", a generation standing, " : ", no generation, ") +
                     std::to_string(free) + " pages free");
        std::string pattern = std::filesystem::temp_directory_path().string() + "/nearly-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        const std::string d = pattern;
        ASSERT_EQ(mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0)
            << std::strerror(errno);
        place(d, set_files("qv3", description));
        if (generation) {
          ASSERT_EQ(run_there(d, default_program(), {"qv3", output, "EDITOR"}).status, 0);
        }
        const Outcome standing = run_there(d, KITSET_BINARY, {"check", "qv3"});
        const FileMap files = standing.files;
        ASSERT_TRUE(shrink_to(d, used_pages(d) + free)) << std::strerror(errno);
        const std::vector<std::string> words = {"qv3", output, "MAILER"};
        const Outcome tight = run_there(d, default_program(), words);
        expect_whole(tight, output, set_of(files, output), reference(files, words, output));
        if (free == kMostFree) {
          EXPECT_EQ(tight.status, 0) << tight.errors;
        }
        expect_usable_after(d, output, tight.files);
        umount2(d.c_str(), MNT_DETACH);
        rmdir(d.c_str());
      }
    }
  }
}

// The generation gives way only to a commit that needs the room: a run that writes nothing
// (a name not found, a blank answer) never drops it, however little room there is, and the
// room an in-place run needs counts only the three files it writes.
struct RoomCase {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  std::uint64_t free_pages;
  bool writes;  // the run replaces the set (and keeps its own generation)
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

class GenerationRoomTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(GenerationRoomTest, TheGenerationGoesOnlyForACommitThatNeedsTheRoom) {
  const RoomCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
  std::string why;
  if (!enter_private_mounts(&why)) GTEST_SKIP() << why;
  std::string pattern = std::filesystem::temp_directory_path().string() + "/room-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  const std::string d = pattern;
  ASSERT_EQ(mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0)
      << std::strerror(errno);
  place(d, set_files("qv3", demo_description()));
  const Outcome first = run_there(d, default_program(), {"qv3", "qv3", "EDITOR"});
  ASSERT_EQ(first.status, 0) << first.errors;
  ASSERT_FALSE(first.generation.empty());
  ASSERT_TRUE(shrink_to(d, used_pages(d) + c.free_pages)) << std::strerror(errno);
  Invocation invocation;
  invocation.words = c.words;
  invocation.input = c.input;
  const Outcome outcome = run_in_directory(invocation, d);
  EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
  EXPECT_EQ(outcome.errors.find("dropped the kept previous generation"), std::string::npos)
      << outcome.errors;
  if (c.writes) {
    // Its own generation: the files the run replaced, the first run's.
    EXPECT_EQ(outcome.generation.count(".qv3.kitprune-prev"), 1u) << outcome.errors;
    EXPECT_EQ(outcome.generation.at(".qv3.b01.kitprune-prev"), first.files.at("qv3.b01"));
  } else {
    EXPECT_EQ(outcome.generation, first.generation);
  }
  umount2(d.c_str(), MNT_DETACH);
  rmdir(d.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, GenerationRoomTest,
    ::testing::Values(
        RoomCase{"name_not_found_without_room", {"qv3", "qv3", "NOSUCH"}, "", 0, false},
        RoomCase{"blank_answer_without_room", {"qv3", "qv3"}, "\n", 0, false},
        // 8 pages: room for the three new files, the record and the description, less than
        // all six files would need.
        RoomCase{"in_place_with_room_for_its_own_files", {"qv3", "qv3", "MAILER"}, "", 8, true}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kitprune::testing
