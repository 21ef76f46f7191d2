#include "stand_ins/plan_space.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace kitprune::kitset {
namespace {

// The device number that the files of the space show.
constexpr std::uint64_t kDevice = 0x6b6974736574ULL;

// A piece of a file: `length` bytes from `offset` of a descriptor of the base platform (the
// store, or a file of the set), or zeros where fd is -1.
struct Extent {
  std::uint64_t length = 0;
  int fd = -1;
  std::uint64_t offset = 0;
};

}  // namespace

struct PlanSpace::File {
  std::uint64_t device = kDevice;
  std::uint64_t inode = 0;
  std::uint64_t links_elsewhere = 0;  // names of a placed file outside the space
  unsigned mode = 0600, owner = 0, group = 0;
  std::uint64_t size = 0;
  std::map<std::uint64_t, Extent> extents;  // by the offset where each begins
  int links = 0;
  int opens = 0;
  bool touched = false;  // written, cut or given other bytes since it was placed
  int exclusive = 0;     // the description that holds the exclusive lock
  std::set<int> shared;  // those that hold a shared one

  // Takes [from, to) out of the extents (the size stays).
  void cut(std::uint64_t from, std::uint64_t to) {
    auto it = extents.upper_bound(from);
    if (it != extents.begin()) --it;
    while (it != extents.end() && it->first < to) {
      const std::uint64_t start = it->first;
      const Extent e = it->second;
      const std::uint64_t end = start + e.length;
      if (end <= from) {
        ++it;
        continue;
      }
      it = extents.erase(it);
      if (start < from) extents[start] = {from - start, e.fd, e.offset};
      if (end > to) {
        extents[to] = {end - to, e.fd, e.fd < 0 ? 0 : e.offset + (to - start)};
        break;
      }
    }
  }

  // Puts the piece at `at` over whatever was there; a gap before it reads as zeros.
  void put(std::uint64_t at, Extent e) {
    if (e.length == 0) return;
    touched = true;
    if (at > size) put(size, {at - size, -1, 0});
    cut(at, at + e.length);
    auto next = extents.lower_bound(at);
    if (next != extents.begin()) {
      auto previous = std::prev(next);
      Extent& p = previous->second;
      if (previous->first + p.length == at && p.fd == e.fd &&
          (e.fd < 0 || p.offset + p.length == e.offset)) {
        p.length += e.length;
        size = std::max(size, at + e.length);
        return;
      }
    }
    extents[at] = e;
    size = std::max(size, at + e.length);
  }

  // The pieces that make up [offset, offset + n).
  std::vector<std::pair<std::uint64_t, Extent>> pieces(std::uint64_t offset,
                                                       std::uint64_t n) const {
    std::vector<std::pair<std::uint64_t, Extent>> out;
    const std::uint64_t to = offset + n;
    auto it = extents.upper_bound(offset);
    if (it != extents.begin()) --it;
    for (; it != extents.end() && it->first < to; ++it) {
      const std::uint64_t start = std::max(it->first, offset);
      const std::uint64_t end = std::min(it->first + it->second.length, to);
      if (end <= start) continue;
      const Extent& e = it->second;
      out.push_back({start, {end - start, e.fd, e.fd < 0 ? 0 : e.offset + (start - it->first)}});
    }
    return out;
  }
};

struct PlanSpace::Description {
  std::shared_ptr<File> file;  // null for the directory
  bool writable = false;
};

PlanSpace::PlanSpace(FileSystem* base, int store_fd, std::string directory, unsigned owner,
                     unsigned group)
    : ForwardingFileSystem(base),
      store_fd_(store_fd),
      directory_(std::move(directory)),
      owner_(owner),
      group_(group) {}

PlanSpace::~PlanSpace() = default;

void PlanSpace::place(const std::string& name, int fd, const FileInfo& info) {
  for (const auto& [other, placed] : placed_) {
    if (placed->device == info.device && placed->inode == info.inode) {
      ++placed->links;
      if (placed->links_elsewhere > 0) --placed->links_elsewhere;
      names_[name] = placed;
      placed_[name] = placed;
      return;
    }
  }
  auto file = std::make_shared<File>();
  file->device = info.device;
  file->inode = info.inode;
  file->links_elsewhere = info.links > 1 ? info.links - 1 : 0;
  file->mode = info.mode & 07777u;
  file->owner = info.owner;
  file->group = info.group;
  file->put(0, {info.size, fd, 0});
  file->touched = false;
  file->links = 1;
  names_[name] = file;
  placed_[name] = file;
}

void PlanSpace::hold_locks(std::vector<int> holders) {
  locks_held_ = true;
  holders_ = std::move(holders);
}

void PlanSpace::refuse_locks() { locks_refused_ = true; }

void PlanSpace::judge_writes_by(Directories* real, std::string directory) {
  real_ = real;
  real_directory_ = std::move(directory);
  // The run's paths show where the set stands, as the real run's do.
  if (std::string resolved; real->resolve_path(real_directory_, &resolved) == 0) {
    directory_ = std::move(resolved);
  }
}

void PlanSpace::settle(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const auto it = names_.find(name);
    if (it == names_.end()) {
      placed_.erase(name);
      continue;
    }
    it->second->touched = false;
    placed_[name] = it->second;
  }
}

const PlanSpace::File* PlanSpace::file_at(const std::string& name) const {
  const auto it = names_.find(name);
  return it == names_.end() ? nullptr : it->second.get();
}

const PlanSpace::File* PlanSpace::placed_at(const std::string& name) const {
  const auto it = placed_.find(name);
  return it == placed_.end() ? nullptr : it->second.get();
}

bool PlanSpace::untouched(const std::string& name) const {
  const File* now = file_at(name);
  return now == placed_at(name) && (now == nullptr || !now->touched);
}

std::uint64_t PlanSpace::size_of(const File* file) { return file == nullptr ? 0 : file->size; }

int PlanSpace::read_file(const File* file, std::uint64_t offset, char* destination, std::size_t n) {
  if (file == nullptr || offset + n > file->size) return EIO;
  for (const auto& [at, e] : file->pieces(offset, n)) {
    char* to = destination + (at - offset);
    const std::size_t length = static_cast<std::size_t>(e.length);
    if (e.fd < 0) {
      std::memset(to, 0, length);
      continue;
    }
    std::size_t got = 0;
    if (const int error = base()->read_at(e.fd, to, length, e.offset, &got); error != 0) {
      return error;
    }
    if (got < length) return EIO;  // a file of the set shrank under the plan
  }
  return 0;
}

bool PlanSpace::name_of(const std::string& path, std::string* name) {
  std::string_view p = path;
  while (p.starts_with("./")) p.remove_prefix(2);
  if (p == ".") p = std::string_view();
  if (p.find('/') != std::string_view::npos || p.find('\0') != std::string_view::npos) {
    return false;
  }
  *name = std::string(p);
  return true;
}

std::shared_ptr<PlanSpace::File> PlanSpace::lookup(const std::string& path) const {
  std::string name;
  if (!name_of(path, &name) || name.empty()) return nullptr;
  const auto it = names_.find(name);
  return it == names_.end() ? nullptr : it->second;
}

PlanSpace::Description* PlanSpace::description(int fd) {
  const auto it = descriptions_.find(fd);
  return it == descriptions_.end() ? nullptr : it->second.get();
}

int PlanSpace::open_file(const std::shared_ptr<File>& file, bool writable, int* fd) {
  auto d = std::make_unique<Description>();
  d->file = file;
  d->writable = writable;
  if (file) ++file->opens;
  *fd = next_fd_++;
  descriptions_[*fd] = std::move(d);
  return 0;
}

int PlanSpace::new_file(const std::string& name, unsigned mode, std::shared_ptr<File>* file) {
  auto f = std::make_shared<File>();
  f->inode = next_inode_++;
  f->mode = mode & ~base()->creation_mask() & 07777u;
  f->owner = owner_;
  f->group = group_;
  f->links = 1;
  names_[name] = f;
  *file = f;
  return 0;
}

void PlanSpace::unlink(const std::string& name) {
  const auto it = names_.find(name);
  if (it == names_.end()) return;
  --it->second->links;
  names_.erase(it);
}

FileInfo PlanSpace::info_of(const File& file) const {
  FileInfo info;
  info.type = FileInfo::Type::regular;
  info.mode = file.mode;
  info.size = file.size;
  info.device = file.device;
  info.inode = file.inode;
  info.links = static_cast<std::uint64_t>(std::max(file.links, 0)) + file.links_elsewhere;
  info.owner = file.owner;
  info.group = file.group;
  return info;
}

FileInfo PlanSpace::directory_info() const {
  FileInfo info;
  info.type = FileInfo::Type::directory;
  info.mode = 0700;
  info.device = kDevice;
  info.inode = 0;
  info.links = 2;
  info.owner = owner_;
  info.group = group_;
  return info;
}

int PlanSpace::open_existing(const std::string& path, bool writable, int* fd) {
  std::string name;
  if (!name_of(path, &name)) return ENOENT;
  if (name.empty()) return writable ? EISDIR : open_file(nullptr, false, fd);
  const std::shared_ptr<File> file = lookup(path);
  if (!file) return ENOENT;
  return open_file(file, writable, fd);
}

int PlanSpace::create_new(const std::string& path, unsigned mode, int* fd) {
  std::string name;
  if (!name_of(path, &name)) return EACCES;
  if (name.empty() || names_.count(name) != 0) return EEXIST;
  std::shared_ptr<File> file;
  new_file(name, mode, &file);
  return open_file(file, true, fd);
}

int PlanSpace::open_private(const std::string& path, int* fd) {
  std::string name;
  if (!name_of(path, &name)) return EACCES;
  if (name.empty()) return EISDIR;
  std::shared_ptr<File> file = lookup(path);
  if (!file) new_file(name, 0600, &file);
  return open_file(file, true, fd);
}

int PlanSpace::open_no_follow(const std::string& path, int* fd) {
  return open_existing(path, false, fd);
}

int PlanSpace::lock_exclusive(int fd) {
  Description* d = description(fd);
  if (d == nullptr) return EBADF;
  if (!d->file) return 0;
  if (locks_held_) return EWOULDBLOCK;
  File& f = *d->file;
  if ((f.exclusive != 0 && f.exclusive != fd) ||
      std::any_of(f.shared.begin(), f.shared.end(), [fd](int other) { return other != fd; })) {
    return EWOULDBLOCK;
  }
  f.shared.erase(fd);
  f.exclusive = fd;
  return 0;
}

int PlanSpace::lock_shared(int fd) {
  Description* d = description(fd);
  if (d == nullptr) return EBADF;
  if (!d->file) return 0;
  if (locks_held_) return EWOULDBLOCK;
  File& f = *d->file;
  if (f.exclusive != 0 && f.exclusive != fd) return EWOULDBLOCK;
  if (f.exclusive == fd) f.exclusive = 0;
  f.shared.insert(fd);
  return 0;
}

int PlanSpace::open_lock(const std::string& path, int* fd, bool* created) {
  *created = false;
  std::string name;
  if (!name_of(path, &name)) return EACCES;
  if (name.empty()) return EISDIR;
  std::shared_ptr<File> file = lookup(path);
  if (!file && locks_refused_) return EACCES;
  if (!file) {
    new_file(name, 0644, &file);
    *created = true;
  }
  return open_file(file, false, fd);
}

int PlanSpace::truncate(int fd, std::uint64_t size) {
  Description* d = description(fd);
  if (d == nullptr || !d->file) return EBADF;
  if (!d->writable) return EINVAL;
  File& f = *d->file;
  if (size < f.size) {
    f.cut(size, f.size);
    f.size = size;
    f.touched = true;
  } else if (size > f.size) {
    f.put(f.size, {size - f.size, -1, 0});
  }
  return 0;
}

int PlanSpace::set_mode(int fd, unsigned mode) {
  Description* d = description(fd);
  if (d == nullptr || !d->file) return EBADF;
  d->file->mode = mode & 07777u;
  return 0;
}

int PlanSpace::set_owner(int fd, unsigned owner, unsigned group) {
  Description* d = description(fd);
  if (d == nullptr || !d->file) return EBADF;
  // The unchanged value of chown(2): all bits set.
  if (owner != static_cast<unsigned>(-1)) d->file->owner = owner;
  if (group != static_cast<unsigned>(-1)) d->file->group = group;
  return 0;
}

int PlanSpace::read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
                       std::size_t* got) {
  *got = 0;
  Description* d = description(fd);
  if (d == nullptr) return EBADF;
  if (!d->file) return EISDIR;
  const File& f = *d->file;
  if (offset >= f.size) return 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.size - offset));
  if (const int error = read_file(&f, offset, buffer, take); error != 0) return error;
  *got = take;
  return 0;
}

int PlanSpace::write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) {
  Description* d = description(fd);
  if (d == nullptr || !d->file) return EBADF;
  if (!d->writable) return EBADF;
  if (n == 0) return 0;
  if (const int error = base()->write_at(store_fd_, buffer, n, store_size_); error != 0) {
    if (store_error_ == 0) store_error_ = error;
    return error;
  }
  d->file->put(offset, {n, store_fd_, store_size_});
  store_size_ += n;
  return 0;
}

int PlanSpace::sync(int fd) { return description(fd) == nullptr ? EBADF : 0; }

int PlanSpace::copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd,
                               std::uint64_t to_offset, std::size_t n, std::size_t* copied) {
  *copied = 0;
  Description* from = description(from_fd);
  Description* to = description(to_fd);
  if (from == nullptr || to == nullptr || !from->file || !to->file) return EBADF;
  if (!to->writable) return EBADF;
  const File& source = *from->file;
  if (from_offset >= source.size) return 0;
  const std::uint64_t take = std::min<std::uint64_t>(n, source.size - from_offset);
  for (const auto& [at, e] : source.pieces(from_offset, take)) {
    to->file->put(to_offset + (at - from_offset), e);
  }
  *copied = static_cast<std::size_t>(take);
  return 0;
}

int PlanSpace::sync_file_range(int fd, std::uint64_t, std::uint64_t) {
  return description(fd) == nullptr ? EBADF : 0;
}

int PlanSpace::close(int fd) {
  const auto it = descriptions_.find(fd);
  if (it == descriptions_.end()) return EBADF;
  if (const std::shared_ptr<File>& f = it->second->file; f) {
    --f->opens;
    if (f->exclusive == fd) f->exclusive = 0;
    f->shared.erase(fd);
  }
  descriptions_.erase(it);
  return 0;
}

int PlanSpace::stat_open(int fd, FileInfo* info) {
  Description* d = description(fd);
  if (d == nullptr) return EBADF;
  *info = d->file ? info_of(*d->file) : directory_info();
  return 0;
}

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

int PlanSpace::claim_exclusive(const std::string& path, int* handle, bool* held,
                               std::string* reason) {
  *held = false;
  *handle = -1;
  const std::shared_ptr<File> file = lookup(path);
  if (!file) {
    if (reason != nullptr) {
      *reason = "cannot open it to tell whether another process has it open: " + error_text(ENOENT);
    }
    return 0;
  }
  // Only this process can have it open: the run itself.
  if (file->opens != 0) return 0;
  // Where the set stands, a user other than root takes no lease on another user's file and
  // cannot see other users' open files: the run counts it as held, as it does there.
  const unsigned user = process_control().user_id();
  if (real_ != nullptr && user != 0 && file->owner != user &&
      std::any_of(placed_.begin(), placed_.end(),
                  [&](const auto& p) { return p.second == file; })) {
    if (reason != nullptr) {
      *reason =
          "cannot tell whether another process has it open: no lease on a file of another "
          "owner, and the open files of other users' processes cannot be seen (" +
          error_text(EACCES) + ")";
    }
    return 0;
  }
  open_file(file, false, handle);
  *held = true;
  return 0;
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
