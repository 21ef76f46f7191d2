#include "stand_ins/memory_scratch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kitprune::kitset {

MemoryScratch::MemoryScratch(int channel)
    : ForwardingFileSet(platform()),
      ForwardingProcessControl(&process_control()),
      before_(platform()) {
  char name[16];
  std::snprintf(name, sizeof name, "FOR%03d", channel);
  name_ = name;
  variable_ = std::to_string(channel);
  info_.type = FileInfo::Type::regular;
  info_.mode = 0600;
  info_.links = 1;
  info_.inode = 1;
  info_.owner = ForwardingProcessControl::base()->user_id();
  Platform mine = before_;
  stand_in(&mine);
  mine.process = this;
  set_platform(mine);
}

MemoryScratch::~MemoryScratch() { set_platform(before_); }

bool MemoryScratch::get_environment(const std::string& name, std::string* value) {
  if (name == variable_) return false;
  return ForwardingProcessControl::get_environment(name, value);
}

int MemoryScratch::open_ours(int* fd) {
  if (!exists_) return ENOENT;
  if (open_) return EBUSY;  // the one descriptor the record layer holds
  open_ = true;
  *fd = kFd;
  return 0;
}

int MemoryScratch::open_existing(const std::string& path, bool writable, int* fd) {
  if (path == name_) return open_ours(fd);
  return ForwardingFileSystem::open_existing(path, writable, fd);
}

int MemoryScratch::create_new(const std::string& path, unsigned mode, int* fd) {
  if (path != name_) return ForwardingFileSystem::create_new(path, mode, fd);
  if (exists_) return EEXIST;
  exists_ = true;
  bytes_.clear();
  info_.mode = mode & 07777;
  ++info_.inode;
  return open_ours(fd);
}

int MemoryScratch::open_private(const std::string& path, int* fd) {
  if (path != name_) return ForwardingFileSystem::open_private(path, fd);
  if (!exists_) return create_new(path, 0600, fd);
  return open_ours(fd);
}

int MemoryScratch::open_no_follow(const std::string& path, int* fd) {
  if (path == name_) return open_ours(fd);
  return ForwardingFileSystem::open_no_follow(path, fd);
}

int MemoryScratch::truncate(int fd, std::uint64_t size) {
  if (!ours(fd)) return ForwardingFileSystem::truncate(fd, size);
  bytes_.resize(static_cast<std::size_t>(size), '\0');
  return 0;
}

int MemoryScratch::set_mode(int fd, unsigned mode) {
  if (!ours(fd)) return ForwardingFileSystem::set_mode(fd, mode);
  info_.mode = mode & 07777;
  return 0;
}

int MemoryScratch::set_owner(int fd, unsigned owner, unsigned group) {
  if (!ours(fd)) return ForwardingFileSystem::set_owner(fd, owner, group);
  info_.owner = owner;
  info_.group = group;
  return 0;
}

int MemoryScratch::read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
                           std::size_t* got) {
  if (!ours(fd)) return ForwardingFileSystem::read_at(fd, buffer, n, offset, got);
  *got = 0;
  if (offset >= bytes_.size()) return 0;
  *got = std::min<std::size_t>(n, bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, bytes_.data() + offset, *got);
  return 0;
}

int MemoryScratch::write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) {
  if (!ours(fd)) return ForwardingFileSystem::write_at(fd, buffer, n, offset);
  const std::size_t at = static_cast<std::size_t>(offset);
  if (bytes_.size() < at + n) bytes_.resize(at + n, '\0');
  std::memcpy(bytes_.data() + at, buffer, n);
  return 0;
}

int MemoryScratch::sync(int fd) { return ours(fd) ? 0 : ForwardingFileSystem::sync(fd); }

// A copy that involves the scratch file is made through a buffer; the record layer falls
// back to reading and writing where the system refuses the call.
int MemoryScratch::copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd,
                                   std::uint64_t to_offset, std::size_t n, std::size_t* copied) {
  if (!ours(from_fd) && !ours(to_fd)) {
    return ForwardingFileSystem::copy_file_range(from_fd, from_offset, to_fd, to_offset, n, copied);
  }
  *copied = 0;
  return EXDEV;
}

int MemoryScratch::sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) {
  return ours(fd) ? 0 : ForwardingFileSystem::sync_file_range(fd, offset, n);
}

int MemoryScratch::close(int fd) {
  if (!ours(fd)) return ForwardingFileSystem::close(fd);
  open_ = false;
  return 0;
}

int MemoryScratch::stat_open(int fd, FileInfo* info) {
  if (!ours(fd)) return ForwardingFileSystem::stat_open(fd, info);
  *info = info_;
  info->size = bytes_.size();
  info->links = exists_ ? 1 : 0;
  return 0;
}

int MemoryScratch::stat_path(const std::string& path, bool follow_links, FileInfo* info) {
  if (path != name_) return ForwardingDirectories::stat_path(path, follow_links, info);
  *info = FileInfo();
  if (exists_) {
    *info = info_;
    info->size = bytes_.size();
  }
  return 0;
}

int MemoryScratch::remove(const std::string& path) {
  if (path != name_) return ForwardingDirectories::remove(path);
  if (!exists_) return ENOENT;
  exists_ = false;
  return 0;
}

// The scratch file is never renamed: the rebuild only makes, fills and removes it.
int MemoryScratch::rename(const std::string& from, const std::string& to) {
  if (from == name_ || to == name_) return EXDEV;
  return ForwardingDirectories::rename(from, to);
}

int MemoryScratch::rename_noreplace(const std::string& from, const std::string& to) {
  if (from == name_ || to == name_) return EXDEV;
  return ForwardingDirectories::rename_noreplace(from, to);
}

int MemoryScratch::exchange(const std::string& a, const std::string& b) {
  if (a == name_ || b == name_) return EXDEV;
  return ForwardingDirectories::exchange(a, b);
}

int MemoryScratch::lock_exclusive(int fd) {
  return ours(fd) ? 0 : ForwardingFileLocks::lock_exclusive(fd);
}

int MemoryScratch::lock_shared(int fd) {
  return ours(fd) ? 0 : ForwardingFileLocks::lock_shared(fd);
}

int MemoryScratch::lock_holders(int fd, std::vector<int>* pids) {
  if (!ours(fd)) return ForwardingFileLocks::lock_holders(fd, pids);
  pids->clear();
  return 0;
}

}  // namespace kitprune::kitset
