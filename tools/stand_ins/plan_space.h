// The file system that the run of a plan sees: one directory, in which the files of the
// set stand as they are (read where they are, never written), and in which everything the
// run makes (scratch copies, staging files, its lock, its record of the replacement) lives
// in this process only. Bytes the run writes go to one private store file; a copy between
// files, which is how the run moves whole files and runs of records, only notes where the
// bytes came from. So a removal needs private space for what it writes itself, not for
// copies of the set, and the user's directory is never written, locked or left anything.
//
// It behaves as the system does for one process alone: names, links, descriptors and their
// locks, modes and owners, sizes, renames and exchanges. Nothing else can hold the files
// open, so a claim of one is refused only while the run itself holds it.
#ifndef KITPRUNE_TOOLS_STAND_INS_PLAN_SPACE_H_
#define KITPRUNE_TOOLS_STAND_INS_PLAN_SPACE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/forwarding_platform.h"

namespace kitprune::kitset {

class PlanSpace : public ForwardingFileSystem, public Directories, public FileLocks {
 public:
  struct File;

  // `base`: the file system of the store (and of the creation mask);
  // `store_fd`: a new, empty private file of the base file system for the bytes written;
  // `directory`: the absolute path that stands for the one directory; `owner` and `group`
  // those of new files.
  PlanSpace(FileSystem* base, int store_fd, std::string directory, unsigned owner, unsigned group);
  ~PlanSpace() override;

  // The file pieces of a Platform: this space for each.
  void stand_in(Platform* p) { stand_in_for_files(p, this); }

  // Puts an existing file at `name`: an open read-only descriptor of the base file system that
  // stays open while this space lives, and what stat told about it. It shows its own device
  // and inode, and its links, so that a record of a replacement that names it is judged as
  // the real run judges it; a file placed under two names is one file with two names.
  void place(const std::string& name, int fd, const FileInfo& info);
  // The lock of the set as it stands outside: held by other runs (their process numbers, as
  // far as the system tells), or one that cannot be taken at all (a directory that cannot be
  // written), so that the run meets what the real run would meet.
  void hold_locks(std::vector<int> holders);
  void refuse_locks();
  // Where the run may write is judged by `real` as it judges `directory` (the set's own
  // directory) and the files placed in it: the files the run made in the space it may. The
  // space's directory is shown as that one from then on.
  void judge_writes_by(Directories* real, std::string directory);
  // From now on the files at these names are what the run found there (placed_at, untouched):
  // the set as a recovery of an earlier replacement left it, before the run reads it.
  void settle(const std::vector<std::string>& names);

  // After the run: the file at the name (nullptr when there is none), the file first
  // placed there, whether that one is still there untouched, and their bytes.
  const File* file_at(const std::string& name) const;
  const File* placed_at(const std::string& name) const;
  bool untouched(const std::string& name) const;
  static std::uint64_t size_of(const File* file);
  // Reads n bytes at offset (within the size): 0 or an errno value.
  int read_file(const File* file, std::uint64_t offset, char* destination, std::size_t n);
  // The first write to the store that the system refused (0: none).
  int store_error() const { return store_error_; }

  int open_existing(const std::string& path, bool writable, int* fd) override;
  int create_new(const std::string& path, unsigned mode, int* fd) override;
  int open_private(const std::string& path, int* fd) override;
  int open_no_follow(const std::string& path, int* fd) override;
  int lock_exclusive(int fd) override;
  int lock_shared(int fd) override;
  int open_lock(const std::string& path, int* fd, bool* created) override;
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
  int sync_directory_of(const std::string& path) override;
  int open_directory_of(const std::string& path, int* fd) override;
  int list_directory_of(const std::string& path, std::vector<std::string>* names) override;
  int resolve_directory_of(const std::string& path, std::string* directory) override;
  // No name of the space is a link: a file's path is its name in the one directory.
  int resolve_path(const std::string& path, std::string* resolved) override;
  int make_private_directory(const std::string& prefix, std::string* path) override;
  int remove_directory(const std::string& path) override;
  // Not told: the run's writes go to the store, and no kept generation stands in the space
  // that a run would drop for room.
  int free_space_of(const std::string& path, std::uint64_t* bytes) override;
  int may_write(const std::string& path) override;
  Status claim_exclusive(const std::string& path, int* handle, bool* held, bool tell_why) override;
  void release_exclusive(int handle) override;
  // Only the run itself has the files open: no other process holds a lock on them, but for
  // the holders of the set's lock outside (hold_locks).
  int lock_holders(int fd, std::vector<int>* pids) override;

 private:
  struct Description;
  // The name in the one directory that a path gives; false for a path elsewhere. An empty
  // name is the directory itself.
  static bool name_of(const std::string& path, std::string* name);
  std::shared_ptr<File> lookup(const std::string& path) const;
  Description* description(int fd);
  int open_file(const std::shared_ptr<File>& file, bool writable, int* fd);
  int new_file(const std::string& name, unsigned mode, std::shared_ptr<File>* file);
  void unlink(const std::string& name);
  FileInfo info_of(const File& file) const;
  FileInfo directory_info() const;

  int store_fd_;
  std::uint64_t store_size_ = 0;
  int store_error_ = 0;
  std::string directory_;
  unsigned owner_, group_;
  std::uint64_t next_inode_ = 1;
  int next_fd_ = 1 << 20;
  std::map<std::string, std::shared_ptr<File>> names_;
  std::map<std::string, std::shared_ptr<File>> placed_;
  std::map<int, std::unique_ptr<Description>> descriptions_;
  std::vector<int> placed_fds_;
  bool locks_held_ = false;
  bool locks_refused_ = false;
  std::vector<int> holders_;
  Directories* real_ = nullptr;
  std::string real_directory_;
};

// The process as the run of a plan sees it: variables named by a number name scratch files,
// and the run makes its own, in the space; every other call is the base's.
class PlanEnvironment : public ForwardingProcessControl {
 public:
  explicit PlanEnvironment(ProcessControl* base) : ForwardingProcessControl(base) {}
  bool get_environment(const std::string& name, std::string* value) override;
};

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_STAND_INS_PLAN_SPACE_H_
