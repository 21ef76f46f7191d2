// The platform layer (src/platform): kitprune's only way to the operating system. It uses
// nothing of kitprune; every layer above reaches the system through it.
//
// The seam between kitprune and the operating system, in five narrow pieces: the file
// system (open descriptors), its directories (names), its locks and leases, the console
// device (the standard streams) and the process (environment, signals, its end). Each has
// one accessor; a Platform names one of each, installed and put back together.
// posix_platform.cc is the real one; a test double or kitset's plan stands in for the
// pieces it changes and leaves the others as they are.
#ifndef KITPRUNE_PLATFORM_PLATFORM_H_
#define KITPRUNE_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace kitprune {

// What stat tells about a path or an open file.
struct FileInfo {
  enum class Type { missing, regular, directory, symlink, other };
  Type type = Type::missing;
  unsigned mode = 0;  // permission bits
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  unsigned owner = 0;
  unsigned group = 0;

  bool exists() const { return type != Type::missing; }
  bool regular() const { return type == Type::regular; }
  // No write bit at all: read-only for every user, root included.
  bool read_only() const { return (mode & 0222u) == 0; }
  // One file under both looks: the same device and inode.
  bool same_file_as(const FileInfo& other) const {
    return exists() && other.exists() && device == other.device && inode == other.inode;
  }
};

// Every call returns 0 on success or an errno value; none throws. Paths are used as given,
// relative to the current directory. No open blocks: FIFOs and devices are opened
// non-blocking so that the caller can look at them and refuse them.

// Open files: their descriptors, their bytes, their modes.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing file, read-write when `writable`, else read-only; never creates.
  virtual int open_existing(const std::string& path, bool writable, int* fd) = 0;
  // Creates a new file (refused when the name exists, also as a symbolic link), read-write.
  virtual int create_new(const std::string& path, unsigned mode, int* fd) = 0;
  // Opens or creates a private file (mode 0600), never through a symbolic link.
  virtual int open_private(const std::string& path, int* fd) = 0;
  // Opens an existing file for reading, never through a symbolic link.
  virtual int open_no_follow(const std::string& path, int* fd) = 0;
  virtual int truncate(int fd, std::uint64_t size) = 0;
  // Permission bits, and owner and group, of an open file.
  virtual int set_mode(int fd, unsigned mode) = 0;
  virtual int set_owner(int fd, unsigned owner, unsigned group) = 0;
  // The process's file-creation mask.
  virtual unsigned creation_mask() = 0;
  // Reads up to n bytes at offset; *got < n only at the end of the file.
  virtual int read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset,
                      std::size_t* got) = 0;
  // Writes all n bytes at offset; a short write is an error (ENOSPC when the system gave none).
  virtual int write_at(int fd, const char* buffer, std::size_t n, std::uint64_t offset) = 0;
  virtual int sync(int fd) = 0;
  // Flushes every file of `fds` (sync), (*errors)[i] the result of fds[i]; returns when all
  // are flushed. The real one flushes them at the same time, so that their waits on the
  // device overlap; none is flushed less.
  virtual void sync_together(const std::vector<int>& fds, std::vector<int>* errors) {
    errors->clear();
    for (int fd : fds) errors->push_back(sync(fd));
  }
  // Copies up to n bytes from from_offset of one file to to_offset of another inside the
  // kernel. *copied is what was copied, also when an error ends the copy; fewer than n at the
  // end of the source, or when the system stopped short (an interrupt). EXDEV, EOPNOTSUPP,
  // ENOSYS or EINVAL where the system cannot copy between these files.
  virtual int copy_file_range(int from_fd, std::uint64_t from_offset, int to_fd,
                              std::uint64_t to_offset, std::size_t n, std::size_t* copied) = 0;
  // Starts writing n bytes at offset out to the disk without waiting for them; no flush: a
  // sync is still needed and reports what failed.
  virtual int sync_file_range(int fd, std::uint64_t offset, std::uint64_t n) = 0;
  virtual int close(int fd) = 0;
  virtual int stat_open(int fd, FileInfo* info) = 0;
};

// Names in directories, and the directories themselves.
class Directories {
 public:
  virtual ~Directories() = default;

  // A missing path is not an error: info->type becomes missing and the result is 0.
  virtual int stat_path(const std::string& path, bool follow_links, FileInfo* info) = 0;
  virtual int remove(const std::string& path) = 0;
  // Removes the regular file at `path` only where it is still `file` (device and inode):
  // 0, with *removed false where something else or nothing has the name. `later`: the name
  // goes now, the file's blocks may be freed after the call returns, beside what the process
  // does next (freeing a large file, or a file system that discards what it frees, waits on
  // the device); wait_for_freeing() waits for every such file. A later() removal is no
  // other state of the names than a plain one: only the freeing of the blocks moves.
  virtual int remove_file(const std::string& path, const FileInfo& file, bool later,
                          bool* removed) {
    (void)later;
    FileInfo at;
    *removed = false;
    // A name that cannot be looked at is left as it is.
    if (stat_path(path, false, &at) != 0 || !at.regular() || !at.same_file_as(file)) return 0;
    const int e = remove(path);
    *removed = e == 0;
    return e;
  }
  virtual void wait_for_freeing() {}
  // Removes the name as remove() does; the blocks of a regular file there may be freed
  // later, as by remove_file's `later`.
  virtual int remove_freeing_later(const std::string& path) { return remove(path); }
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Renames onto a name that nothing has: EEXIST where something has it, EINVAL (or ENOSYS)
  // where the file system cannot refuse to replace.
  virtual int rename_noreplace(const std::string& from, const std::string& to) = 0;
  // Swaps two existing names atomically; EINVAL where the file system cannot.
  virtual int exchange(const std::string& a, const std::string& b) = 0;
  // Flushes the directory that holds `path` (after renames into it).
  virtual int sync_directory_of(const std::string& path) = 0;
  // Opens the directory that holds `path` (for sync and close), so that a flush later on
  // cannot fail for want of a descriptor.
  virtual int open_directory_of(const std::string& path, int* fd) = 0;
  // The names in the directory that holds `path`, "." and ".." left out.
  virtual int list_directory_of(const std::string& path, std::vector<std::string>* names) = 0;
  // The absolute, resolved path of the directory that holds `path`.
  virtual int resolve_directory_of(const std::string& path, std::string* directory) = 0;
  // The absolute path of the file that `path` leads to, every symbolic link on the way
  // followed (realpath); ENOENT where the path, or a link's target, is missing.
  virtual int resolve_path(const std::string& path, std::string* resolved) = 0;
  // Makes a new directory, mode 0700, whose name is `prefix` and six characters that no
  // other name there has; *path is that name.
  virtual int make_private_directory(const std::string& prefix, std::string* path) = 0;
  // Removes an empty directory.
  virtual int remove_directory(const std::string& path) = 0;
  // The bytes an unprivileged user may still write on the file system of the directory that
  // holds `path` (statvfs: available blocks times their size).
  virtual int free_space_of(const std::string& path, std::uint64_t* bytes) = 0;
  // Whether this process's user may write the file at `path` (a directory: make and remove
  // names in it), as the system judges for this user: 0, EROFS on a file system mounted
  // read-only, EACCES where the permissions refuse, ENOENT where nothing is there.
  virtual int may_write(const std::string& path) = 0;
  // Opens the directory that holds `path` once and holds it: until the hold is released,
  // every call here on a path with that same directory part ("data/" of "data/qv3.b01",
  // spelled alike) works in the directory opened, whatever its name leads to meanwhile (a
  // symbolic link on the way switched to another directory). Holds of one spelling nest.
  // *hold is -1 where there is no directory part (the current directory, held by the process
  // already) or the directory cannot be opened; nothing is held then.
  virtual void hold_directory_of(const std::string& /*path*/, int* hold) { *hold = -1; }
  virtual void release_directory(int /*hold*/) {}
};

// Advisory locks on open files, and the leases that tell another open of a file.
class FileLocks {
 public:
  virtual ~FileLocks() = default;

  // A non-blocking exclusive advisory lock held until the descriptor is closed;
  // EWOULDBLOCK when another open file description holds it.
  virtual int lock_exclusive(int fd) = 0;
  // A non-blocking shared advisory lock (EWOULDBLOCK while another holds it exclusively);
  // on a descriptor that holds the exclusive lock it turns that into a shared one.
  virtual int lock_shared(int fd) = 0;
  // Opens or creates (mode 0644) the lock file of a file set, read-only, never through a
  // symbolic link; *created tells whether this call made it. ENOENT only where the directory
  // is missing: a file removed between the look and the open is made anew; EAGAIN where it
  // came and went under every try.
  virtual int open_lock(const std::string& path, int* fd, bool* created) = 0;
  // Takes hold of an existing file so that no other open of it can exist while held.
  // *held is false when another open of the file exists (in this or another process)
  // or the file cannot be examined; then nothing is held. Where the file system can hold
  // nothing (no leases), the answer still tells whether another open exists, and the
  // handle is a plain descriptor. Release with release_exclusive. Where it cannot be told
  // whether another open exists (no lease for this user, and some process's open files
  // hidden from it), the file counts as in use, and the status's words say why (looked for
  // only where `tell_why`: telling may take more system calls). Otherwise the status is a
  // failure's errno value, or none.
  virtual Status claim_exclusive(const std::string& path, int* handle, bool* held,
                                 bool tell_why) = 0;
  virtual void release_exclusive(int handle) = 0;
  // The live processes other than this one that hold an advisory lock (flock) on the open
  // file, each once: those with a descriptor of it that holds the lock, whoever took it
  // (a lock passes to the children that inherit its descriptor). 0 when every process could
  // be looked at; else the error that hid some of them, and *pids holds those seen.
  virtual int lock_holders(int fd, std::vector<int>* pids) = 0;
};

// Standard input, output and error.
class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;

  // Writes all n bytes to standard output: 0, or the errno value of a write that
  // failed (the output is lost; EPIPE for a reader that has gone).
  virtual int write_console(const char* data, std::size_t n) = 0;
  // Standard error, for the reasons behind a failure; unchecked.
  virtual void write_error_console(const char* data, std::size_t n) = 0;
  // Reads up to n bytes of standard input: 0 with *got = 0 at the end of the input,
  // EINTR when an interrupt arrived while waiting (the caller acts on it).
  virtual int read_console(char* buffer, std::size_t n, std::size_t* got) = 0;
  virtual bool console_input_is_terminal() = 0;
  virtual bool console_output_is_terminal() = 0;
  // Gives back n bytes read ahead of what was used, where standard input can seek.
  virtual void unread_console(std::size_t n) = 0;
};

// The process itself: who it acts as, its environment, time, interrupts and its end.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // The user the process acts as (its effective user id).
  virtual unsigned user_id() = 0;
  // The login name of a user id; "" where the system knows none.
  virtual std::string user_name(unsigned user) = 0;
  // The time now, in seconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t now_seconds() = 0;
  // Lets a moment pass (a run that found another one in the middle of its commit waits for
  // it to end before it looks again).
  virtual void wait_milliseconds(int milliseconds) = 0;
  virtual bool get_environment(const std::string& name, std::string* value) = 0;
  // The signal number of an interrupt that arrived and was not yet acted on; 0 if none.
  virtual int pending_interrupt() = 0;
  // Forgets an interrupt that a test double made up; a real one is never forgotten.
  virtual void clear_simulated_interrupt() {}
  // Forgets what the process was told once for a run (its user), before another run.
  virtual void forget_run_answers() {}
  [[noreturn]] virtual void exit_process(int status) = 0;
  // Ends the process as the system ends a writer whose reader has gone: killed by SIGPIPE,
  // as a filter in a pipeline ends.
  [[noreturn]] virtual void end_as_broken_pipe() = 0;
};

// One of each piece. A null piece is the real one: a double that stands in for some pieces
// leaves the others null.
struct Platform {
  FileSystem* file_system = nullptr;
  Directories* directories = nullptr;
  FileLocks* file_locks = nullptr;
  ConsoleDevice* console = nullptr;
  ProcessControl* process = nullptr;
};

// The pieces the program runs on; the real ones unless a test installed others.
FileSystem& file_system();
Directories& directories();
FileLocks& file_locks();
ConsoleDevice& console_device();
ProcessControl& process_control();

// The pieces in place, each one named (the real ones where none was installed).
Platform platform();
// Installs every piece at once; the pieces of `p` left null are the real ones, so that
// set_platform({}) puts the whole real platform back.
void set_platform(const Platform& p);

// The real POSIX platform (process-wide singletons), every piece named.
Platform posix_platform();

// Process start: descriptors 0-2 opened on /dev/null where closed, SIGPIPE and SIGIO
// ignored, SIGINT, SIGTERM, SIGHUP and SIGQUIT turned into a pending interrupt.
void prepare_process();

// "SIGINT" and so on.
const char* signal_name(int signal_number);

}  // namespace kitprune

#endif  // KITPRUNE_PLATFORM_PLATFORM_H_
