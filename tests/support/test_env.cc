#include "support/test_env.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "records/channel_table.h"
#include "records/record_file.h"
#include "run/process_state.h"

namespace kitprune::testing {
namespace {

void remove_tree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = path + "/" + name;
    // A symbolic link is not DT_DIR, so the link itself is unlinked and its target left alone.
    // Directories are emptied first because rmdir refuses a full one.
    if (entry->d_type == DT_DIR) {
      remove_tree(full);
    } else {
      unlink(full.c_str());
    }
  }
  closedir(dir);
  rmdir(path.c_str());
}

}  // namespace

RecordTest::RecordTest() : fs_(posix_platform()) {
  char templ[] = "/tmp/kitprune-test-XXXXXX";
  directory_ = mkdtemp(templ);
  char cwd[4096];
  previous_directory_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  if (chdir(directory_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << directory_;
  flush_console();
  fs_.use_memory_console("");
  set_platform(fs_.pieces());
  // Each test starts as in a fresh process, whatever ran before it (also shuffled).
  reset_process_state();
}

RecordTest::~RecordTest() {
  // Whatever a test left open is closed as at the end of a process, without ending it.
  for (int channel = 0; channel < kChannelCount; ++channel) {
    if (channel_file(channel) != nullptr) {
      try {
        close_record_file(channel, Disposition::remove, OnFailure::give_status);
      } catch (const ProcessEnded&) {
      }
    }
  }
  flush_console();
  reset_process_state();
  locks_.release();
  set_platform({});
  if (chdir(previous_directory_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
  remove_tree(directory_);
}

void RecordTest::write_file(const std::string& name, const std::string& bytes) {
  std::ofstream out(directory_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string RecordTest::read_file(const std::string& name) const {
  std::ifstream in(directory_ + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// access follows links, so a dangling link counts as missing here although files() lists it.
bool RecordTest::file_exists(const std::string& name) const {
  return access((directory_ + "/" + name).c_str(), F_OK) == 0;
}

std::vector<std::string> RecordTest::files() const {
  std::vector<std::string> names;
  DIR* dir = opendir(directory_.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting lets tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

int open_channel_count() {
  int count = 0;
  for (const auto& channel : record_state().channels) count += channel != nullptr;
  return count;
}

// Cuts or pads with blanks to exactly `length`: with length 4, "AB" becomes "AB  " and "ABCDE"
// becomes "ABCD".
std::string record(const std::string& text, std::size_t length) {
  std::string r = text.substr(0, std::min(text.size(), length));
  r.resize(length, ' ');
  return r;
}

}  // namespace kitprune::testing
