// A scratch file that lives in this process's memory only: the rebuild of the expression
// index that kitset check borrows from kitprune makes its scratch file (FOR032) here, so that
// a check makes, removes and leaves no name in the current directory, and needs no right to
// write there. Every other call goes to the platform as it stands.
#ifndef KITPRUNE_TOOLS_STAND_INS_MEMORY_SCRATCH_H_
#define KITPRUNE_TOOLS_STAND_INS_MEMORY_SCRATCH_H_

#include <cstdint>
#include <string>

#include "platform/forwarding_platform.h"

namespace kitprune::kitset {

class MemoryScratch : public ForwardingFileSet, public ForwardingProcessControl {
 public:
  // Installs itself over the platform in place for channel `channel`'s scratch file, until
  // it goes (the platform as it was comes back).
  explicit MemoryScratch(int channel);
  ~MemoryScratch() override;
  MemoryScratch(const MemoryScratch&) = delete;
  MemoryScratch& operator=(const MemoryScratch&) = delete;

  // The scratch file's name is the channel's own, whatever the environment says.
  bool get_environment(const std::string& name, std::string* value) override;

  int open_existing(const std::string& path, bool writable, int* fd) override;
  int create_new(const std::string& path, unsigned mode, int* fd) override;
  int open_private(const std::string& path, int* fd) override;
  int open_no_follow(const std::string& path, int* fd) override;
  int truncate(int fd, std::uint64_t size) override;
  int set_mode(int fd, unsigned mode) override;
  int set_owner(int fd, unsigned owner, unsigned group) override;
  int read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset, std::size_t* got) override;
  int write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) override;
  int sync(int fd) override;
  int copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd, std::uint64_t to_offset,
                      std::size_t n, std::size_t* copied) override;
  int sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) override;
  int close(int fd) override;
  int stat_open(int fd, FileInfo* info) override;
  int stat_path(const std::string& path, bool follow_links, FileInfo* info) override;
  int remove(const std::string& path) override;
  int rename(const std::string& from, const std::string& to) override;
  int rename_noreplace(const std::string& from, const std::string& to) override;
  int exchange(const std::string& a, const std::string& b) override;
  int lock_exclusive(int fd) override;
  int lock_shared(int fd) override;
  int lock_holders(int fd, std::vector<int>* pids) override;

 private:
  bool ours(int fd) const { return fd == kFd && open_; }
  int open_ours(int* fd);

  static constexpr int kFd = 1 << 21;
  Platform before_;
  std::string name_;      // "FOR032"
  std::string variable_;  // "32", the variable that would name it
  std::string bytes_;
  FileInfo info_;
  bool exists_ = false;
  bool open_ = false;
};

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_STAND_INS_MEMORY_SCRATCH_H_
