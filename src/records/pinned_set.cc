#include "records/pinned_set.h"

#include <map>

#include "records/set_commit.h"

namespace kitprune {
namespace {

std::map<std::string, PinnedFile>& pinned() {
  static std::map<std::string, PinnedFile> files;
  return files;
}

PinnedFile open_for_pinning(const std::string& path) {
  Platform& p = platform();
  PinnedFile file;
  if ((file.error = p.stat_path(path, true, &file.info)) != 0) return file;
  if (!file.info.regular()) return file;
  int fd = -1;
  if ((file.error = p.open_existing(path, false, &fd)) != 0) return file;
  if ((file.error = p.stat_open(fd, &file.info)) != 0 || !file.info.regular()) {
    p.close(fd);
    return file;
  }
  file.fd = fd;
  return file;
}

// Whether the name leads now to what was found when the file was opened.
bool still_the_same(const std::string& path, const PinnedFile& file) {
  FileInfo now;
  if (platform().stat_path(path, true, &now) != 0) return false;
  if (file.fd < 0) return now.type == file.info.type;
  return now.regular() && now.device == file.info.device && now.inode == file.info.inode;
}

bool record_stands(const std::string& set_path) {
  FileInfo info;
  const int error = platform().stat_path(commit_record_path(set_path), false, &info);
  return error != 0 || info.exists();
}

}  // namespace

PinResult pin_file_set(const std::string& set_path, const std::vector<std::string>& paths) {
  Platform& p = platform();
  PinResult result = PinResult::changing;
  // A replacement moves its files in microseconds; removing the old contents of a large
  // file may take longer. About a third of a second in all.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) p.wait_milliseconds(10 << attempt);
    release_pinned_files();
    // All opened first; then no replacement may be under way, and none may have moved a
    // file since: a record is written before the first file moves and removed after the
    // last.
    for (const std::string& path : paths) pinned()[path] = open_for_pinning(path);
    if (record_stands(set_path)) {
      result = PinResult::record_left;
      continue;
    }
    bool same = true;
    for (const std::string& path : paths) same = same && still_the_same(path, pinned()[path]);
    if (same) return PinResult::pinned;
    result = PinResult::changing;
  }
  release_pinned_files();
  return result;
}

bool take_pinned_file(const std::string& path, PinnedFile* file) {
  const auto it = pinned().find(path);
  if (it == pinned().end()) return false;
  *file = it->second;
  pinned().erase(it);
  return true;
}

void release_pinned_files() {
  for (auto& [path, file] : pinned()) {
    if (file.fd >= 0) platform().close(file.fd);
  }
  pinned().clear();
}

}  // namespace kitprune
