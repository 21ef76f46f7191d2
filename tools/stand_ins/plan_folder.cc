#include "stand_ins/plan_folder.h"

#include <cerrno>

#include "platform/platform.h"

namespace kitprune::kitset {
namespace {

constexpr std::string_view kPrefix = "kitset-plan-";
constexpr std::string_view kLock = "lock";

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.exists() && b.exists() && a.device == b.device && a.inode == b.inode;
}

std::string temporary_directory() {
  std::string tmp;
  if (!process_control().get_environment("TMPDIR", &tmp) || tmp.empty()) tmp = "/tmp";
  return tmp;
}

// Removes a dead plan's folder: what it holds, its lock last, then the folder. The caller
// holds the lock, so no other plan works in it meanwhile.
void clear_folder(const std::string& folder) {
  std::vector<std::string> names;
  if (directories().list_directory_of(folder + "/" + std::string(kLock), &names) != 0) return;
  for (const std::string& name : names) {
    if (name != kLock) directories().remove(folder + "/" + name);
  }
  directories().remove(folder + "/" + std::string(kLock));
  directories().remove_directory(folder);
}

// Whether a name is one that a plan gives its folder: the prefix and the six letters or
// digits that make it unique, and nothing else (a folder of another program that happens to
// begin alike is not a plan's).
bool is_plan_folder_name(std::string_view name) {
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  for (const char c : name.substr(kPrefix.size())) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

}  // namespace

void remove_dead_plan_folders(const std::string& parent, const std::string& own, unsigned owner) {
  std::vector<std::string> names;
  if (directories().list_directory_of(parent + "/" + std::string(kPrefix), &names) != 0) return;
  for (const std::string& name : names) {
    if (!is_plan_folder_name(name)) continue;
    const std::string folder = parent + "/" + name;
    if (folder == own) continue;
    FileInfo info;
    if (directories().stat_path(folder, false, &info) != 0 ||
        info.type != FileInfo::Type::directory || info.owner != owner) {
      continue;
    }
    int fd = -1;
    const std::string lock = folder + "/" + std::string(kLock);
    if (const int error = file_system().open_no_follow(lock, &fd); error != 0) {
      // No lock yet: a plan that died before it made one leaves its folder empty, and one
      // that is making it now tries again with a new folder when this one goes.
      if (error == ENOENT) directories().remove_directory(folder);
      continue;
    }
    FileInfo locked, named;
    if (file_locks().lock_exclusive(fd) == 0 && file_system().stat_open(fd, &locked) == 0 &&
        directories().stat_path(lock, false, &named) == 0 && same_file(locked, named)) {
      clear_folder(folder);
    }
    file_system().close(fd);
  }
}

Status PlanFolder::lock_new_folder(const std::string& parent) {
  const std::string prefix = parent + "/" + std::string(kPrefix);
  std::string folder;
  if (const int error = directories().make_private_directory(prefix, &folder); error != 0) {
    return Status::in_words("cannot make a private directory: " + prefix +
                            "XXXXXX: " + error_text(error));
  }
  // The lock is taken on the file at its name: a plan that removed the folder meanwhile (it
  // had no lock yet) leaves this one to try again.
  const std::string lock = folder + "/" + std::string(kLock);
  int fd = -1;
  bool created = false;
  if (const int error = file_locks().open_lock(lock, &fd, &created); error != 0) {
    directories().remove_directory(folder);
    if (error == ENOENT) return Status();  // removed meanwhile: try again
    return Status::in_words("cannot make a private directory: " + lock + ": " + error_text(error));
  }
  FileInfo locked, named, directory;
  if (file_locks().lock_exclusive(fd) == 0 && file_system().stat_open(fd, &locked) == 0 &&
      directories().stat_path(lock, false, &named) == 0 && same_file(locked, named) &&
      directories().stat_path(folder, false, &directory) == 0 && directory.exists()) {
    path_ = folder;
    lock_fd_ = fd;
    owner_ = directory.owner;
    group_ = directory.group;
    return Status();
  }
  file_system().close(fd);
  directories().remove(lock);
  directories().remove_directory(folder);
  return Status();  // try again
}

Status PlanFolder::make() {
  const std::string parent = temporary_directory();
  for (int attempt = 0; attempt < 10 && path_.empty(); ++attempt) {
    if (Status locked = lock_new_folder(parent); !locked.ok()) return locked;
  }
  if (path_.empty()) {
    return Status::in_words("cannot make a private directory under " + parent +
                            ": its lock was taken away each time");
  }
  remove_dead_plan_folders(parent, path_, owner_);
  return Status();
}

int PlanFolder::create_file(std::string_view name, int* fd) {
  const std::string path = path_ + "/" + std::string(name);
  const int error = file_system().create_new(path, 0600, fd);
  if (error == 0) files_.push_back(path);
  return error;
}

PlanFolder::~PlanFolder() {
  if (path_.empty()) return;
  for (const std::string& file : files_) directories().remove(file);
  directories().remove(path_ + "/" + std::string(kLock));
  directories().remove_directory(path_);
  file_system().close(lock_fd_);
}

}  // namespace kitprune::kitset
