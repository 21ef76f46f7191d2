#include "stand_ins/plan_space.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stand_ins/plan_space_file.h"

namespace kitprune::kitset {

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

}  // namespace kitprune::kitset
