// Power loss, as LevelDB's fault-injection environment models it: a file-system layer over
// the counting one (fault_platform.h) that keeps what a power cut would leave, and can cut
// the power before a chosen call.
#ifndef KITPRUNE_TESTS_SUPPORT_POWER_MODEL_H_
#define KITPRUNE_TESTS_SUPPORT_POWER_MODEL_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/forwarding_platform.h"

namespace kitprune {

class FaultFileSystem;
class SimulatedProcess;

// Which of the name changes made since each directory's last flush a power cut leaves
// (a file system may write them out in any order): none, all, only the k-th (1-based, in
// the order they were made), or all but the k-th. Counted over the directory in focus only;
// those of other directories are lost.
struct PowerKeep {
  enum class Kind { none, all, only, all_but } kind = Kind::none;
  int k = 0;
};

// The trace line of one case of a sweep: the call the power is cut before (its number and
// its line in the log of the clean run) and what of the names reaches the disk.
inline std::string power_cut_case(int n, const std::string& call, const PowerKeep& keep) {
  return "power cut before call " + std::to_string(n) + " (" + call + "), keeping " +
         std::to_string(static_cast<int>(keep.kind)) + ":" + std::to_string(keep.k);
}

class PowerModel : public ForwardingFileSet {
 public:
  // `below`: the counting file system whose calls it passes on (and whose count times the
  // cut); `process`: whether the cut kills the process (not with ends_by_exception).
  PowerModel(FaultFileSystem* below, const SimulatedProcess* process);

  // From the call of this on, the model keeps what a power cut would leave: each file's
  // contents as of its last flush, each directory's entries as of its last flush (a new
  // file's own flush does not make its name durable; what was there before counts as
  // flushed). A file about to lose a name gets another in `shadow_directory` (on the same
  // file system), so that a cut can bring it back.
  // `focus`: the directory whose name changes a PowerKeep counts.
  void model_power_loss(const std::string& shadow_directory, const std::string& focus);
  // Just before the n-th call from now on (counted below), the power goes: the files and
  // directories are put back to what the model kept, and the process is killed. With
  // ends_by_exception (a test that goes on), that call and every later one fail instead and
  // reach nothing, as on a disk that is gone: whatever the process does from then on, it ends
  // by its own end, and the disk stays as the cut left it (powered_off tells).
  void power_cut_at_call(int n, PowerKeep keep);
  bool powered_off() const { return powered_off_; }
  // The name changes in the directory in focus since its last flush (at the last power cut,
  // before it).
  int pending_name_changes() const;
  int pending_at_cut() const { return pending_at_cut_; }
  // Puts the file system back as a power cut now would leave it.
  void power_cut(PowerKeep keep);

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
  int sync_directory_of(const std::string& path) override;
  int open_directory_of(const std::string& path, int* fd) override;
  int list_directory_of(const std::string& path, std::vector<std::string>* names) override;
  int free_space_of(const std::string& path, std::uint64_t* bytes) override;
  int resolve_directory_of(const std::string& path, std::string* directory) override;
  int resolve_path(const std::string& path, std::string* resolved) override;
  int make_private_directory(const std::string& prefix, std::string* path) override;
  int remove_directory(const std::string& path) override;
  int lock_exclusive(int fd) override;
  int lock_shared(int fd) override;
  int open_lock(const std::string& path, int* fd, bool* created) override;
  Status claim_exclusive(const std::string& path, int* handle, bool* held, bool tell_why) override;
  void release_exclusive(int handle) override;
  int lock_holders(int fd, std::vector<int>* pids) override;

 private:
  // Before each call: EIO once the power is off; the cut itself at its call.
  int enter();

  struct NameChange {
    enum class Kind { link, unlink, move, exchange } kind;
    std::string directory;
    std::string a, b;   // names in the directory (b: the new name of a move, or the other)
    std::string inode;  // of a link, and the file a move moved
    // A move into another directory, as one change (a journal writes a rename whole): its b
    // is a name there. It reaches the disk with the flush of either directory.
    std::string to_directory;
    bool touches(const std::string& d) const { return directory == d || to_directory == d; }
  };
  struct Inode {
    std::string durable;  // the contents as of the last flush
    std::string shadow;   // another name of the file, made before its last name goes
  };
  std::string directory_tracked(const std::string& path);
  std::string inode_tracked(const std::string& path, bool fresh);
  // Gives the file at `path` a name in the shadow directory before its name goes.
  void keep_before_it_goes(const std::string& path);
  void note_change(NameChange::Kind kind, const std::string& a, const std::string& b);
  void flush_directory(const std::string& directory);
  void opened(int error, int fd) {
    if (error == 0) open_fds_.insert(fd);
  }

  const FaultFileSystem* counter_;
  const SimulatedProcess* process_;
  bool modelling_ = false;
  bool powered_off_ = false;
  int power_cut_at_ = 0;
  int pending_at_cut_ = 0;
  PowerKeep keep_;
  std::string shadow_;
  std::string focus_;
  int shadow_count_ = 0;
  std::map<std::string, Inode> inodes_;                                // by "device:inode"
  std::map<std::string, std::map<std::string, std::string>> durable_;  // directory -> names
  std::vector<NameChange> pending_;
  std::map<int, std::string> directory_fds_;
  // The descriptors handed out and not closed: a power cut closes them, as the end of the
  // process would, and later closes of them are no longer the system's.
  std::set<int> open_fds_;
};

}  // namespace kitprune

#endif  // KITPRUNE_TESTS_SUPPORT_POWER_MODEL_H_
