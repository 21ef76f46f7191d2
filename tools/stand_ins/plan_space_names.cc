// The names of the plan's space: looking at them, removing and renaming them, its one
// directory, and the locks of its files; and the environment the run sees.
#include <algorithm>
#include <cerrno>

#include "stand_ins/plan_space.h"
#include "stand_ins/plan_space_file.h"

namespace kitprune::kitset {

int PlanSpace::stat_path(const std::string& path, bool, FileInfo* info) {
  std::string name;
  *info = FileInfo{};
  if (!name_of(path, &name)) return 0;
  if (name.empty()) {
    *info = directory_info();
    return 0;
  }
  if (const std::shared_ptr<File> file = lookup(path)) *info = info_of(*file);
  return 0;
}

int PlanSpace::remove(const std::string& path) {
  std::string name;
  if (!name_of(path, &name)) return ENOENT;
  if (name.empty()) return EISDIR;
  if (names_.count(name) == 0) return ENOENT;
  unlink(name);
  return 0;
}

int PlanSpace::rename(const std::string& from, const std::string& to) {
  std::string a, b;
  if (!name_of(from, &a) || !name_of(to, &b)) return EXDEV;
  if (a.empty() || b.empty()) return EBUSY;
  const auto it = names_.find(a);
  if (it == names_.end()) return ENOENT;
  if (a == b) return 0;
  const std::shared_ptr<File> file = it->second;
  if (const auto there = names_.find(b); there != names_.end() && there->second == file) {
    return 0;  // two names of one file: nothing happens, as rename(2) says
  }
  unlink(b);
  names_.erase(a);
  names_[b] = file;
  return 0;
}

int PlanSpace::rename_noreplace(const std::string& from, const std::string& to) {
  std::string b;
  if (!name_of(to, &b)) return EXDEV;
  if (b.empty() || names_.count(b) != 0) return EEXIST;
  return rename(from, to);
}

int PlanSpace::exchange(const std::string& a, const std::string& b) {
  std::string x, y;
  if (!name_of(a, &x) || !name_of(b, &y)) return EXDEV;
  const auto ix = names_.find(x), iy = names_.find(y);
  if (x.empty() || y.empty()) return EBUSY;
  if (ix == names_.end() || iy == names_.end()) return ENOENT;
  std::swap(ix->second, iy->second);
  return 0;
}

int PlanSpace::sync_directory_of(const std::string&) { return 0; }

int PlanSpace::open_directory_of(const std::string& path, int* fd) {
  std::string name;
  if (!name_of(path, &name)) return ENOENT;
  return open_file(nullptr, false, fd);
}

int PlanSpace::list_directory_of(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::string name;
  if (!name_of(path, &name)) return ENOENT;
  for (const auto& [entry, file] : names_) names->push_back(entry);
  return 0;
}

int PlanSpace::resolve_directory_of(const std::string& path, std::string* directory) {
  std::string name;
  if (!name_of(path, &name)) return ENOENT;
  *directory = directory_;
  return 0;
}

int PlanSpace::resolve_path(const std::string& path, std::string* resolved) {
  std::string name;
  if (!name_of(path, &name)) return ENOENT;
  if (name.empty()) {
    *resolved = directory_;
    return 0;
  }
  if (!lookup(path)) return ENOENT;
  *resolved = directory_ + "/" + name;
  return 0;
}

int PlanSpace::make_private_directory(const std::string&, std::string*) { return EACCES; }

int PlanSpace::remove_directory(const std::string&) { return EACCES; }

int PlanSpace::free_space_of(const std::string&, std::uint64_t*) { return ENOTSUP; }

int PlanSpace::may_write(const std::string& path) {
  std::string name;
  if (!name_of(path, &name)) return ENOENT;
  if (name.empty()) return real_ == nullptr ? 0 : real_->may_write(real_directory_);
  const std::shared_ptr<File> file = lookup(path);
  if (!file) return ENOENT;
  const auto placed = placed_.find(name);
  if (real_ == nullptr || placed == placed_.end() || placed->second != file) return 0;
  return real_->may_write(real_directory_ + "/" + name);
}

Status PlanSpace::claim_exclusive(const std::string& path, int* handle, bool* held, bool) {
  *held = false;
  *handle = -1;
  const std::shared_ptr<File> file = lookup(path);
  if (!file) {
    return Status::in_words(
        "cannot open it to tell whether another process has it open: " + error_text(ENOENT), path);
  }
  // Only this process can have it open: the run itself.
  if (file->opens != 0) return Status();
  // Where the set stands, a user other than root takes no lease on another user's file and
  // cannot see other users' open files: the run counts it as held, as it does there.
  const unsigned user = process_control().user_id();
  if (real_ != nullptr && user != 0 && file->owner != user &&
      std::any_of(placed_.begin(), placed_.end(),
                  [&](const auto& p) { return p.second == file; })) {
    return Status::in_words(
        "cannot tell whether another process has it open: no lease on a file of another "
        "owner, and the open files of other users' processes cannot be seen (" +
            error_text(EACCES) + ")",
        path);
  }
  open_file(file, false, handle);
  *held = true;
  return Status();
}

void PlanSpace::release_exclusive(int handle) {
  if (handle >= 0) close(handle);
}

int PlanSpace::lock_holders(int, std::vector<int>* pids) {
  *pids = holders_;
  return 0;
}

bool PlanEnvironment::get_environment(const std::string& name, std::string* value) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) return false;
  return ForwardingProcessControl::get_environment(name, value);
}

}  // namespace kitprune::kitset
