// The least a program that leaves files safely on disk must do.
//
// Usage: floor_copy SOURCE TARGET [SOURCE TARGET ...]
//   each SOURCE copied once to a new file beside its TARGET, then renamed over it (an old
//   TARGET's blocks and pages are freed); TARGETs of one directory.
// Usage: floor_copy --in-place FILE [FILE ...]
//   the same with each FILE its own source and target: what any safe in-place writer pays.
//
// Each copy is made inside the kernel (copy_file_range) in steps, and each step is handed to
// the disk as soon as it is copied (sync_file_range, without waiting), so that the final
// flush (fsync) waits only for the last step; then the rename, and the directory flushed
// once after all renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr off_t kStep = 8 << 20;

int fail(const char* what, const char* name) {
  std::fprintf(stderr, "floor_copy: %s %s: %s\n", what, name, std::strerror(errno));
  return 1;
}

// Copies `from` into a new `to`, writing behind, and flushes it; 0 or 1 (said on stderr).
int copy_and_flush(const char* from_name, const char* to_name) {
  const int from = open(from_name, O_RDONLY | O_CLOEXEC);
  if (from < 0) return fail("opening", from_name);
  const int to = open(to_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (to < 0) return fail("creating", to_name);
  struct stat st;
  if (fstat(from, &st) != 0) return fail("looking at", from_name);
  off_t done = 0;
  while (done < st.st_size) {
    const off_t step = st.st_size - done < kStep ? st.st_size - done : kStep;
    off_t copied = 0;
    while (copied < step) {
      const ssize_t n =
          copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(step - copied), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("copying", from_name);
      copied += n;
    }
    if (sync_file_range(to, done, step, SYNC_FILE_RANGE_WRITE) != 0) {
      return fail("writing out", to_name);
    }
    done += step;
  }
  if (fsync(to) != 0) return fail("flushing", to_name);
  close(to);
  close(from);
  return 0;
}

int flush_directory_of(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  const int d = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return fail("opening", directory.c_str());
  if (fsync(d) != 0) return fail("flushing", directory.c_str());
  close(d);
  return 0;
}

// Copies each source beside its target and renames it over the target.
int replace(int count, char** sources, char** targets, int stride) {
  for (int i = 0; i < count; ++i) {
    const char* source = sources[i * stride];
    const char* target = targets[i * stride];
    const std::string beside = std::string(target) + ".floor-new";
    if (copy_and_flush(source, beside.c_str()) != 0) return 1;
    if (rename(beside.c_str(), target) != 0) return fail("renaming over", target);
  }
  return flush_directory_of(targets[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--in-place") == 0) {
    return replace(argc - 2, argv + 2, argv + 2, 1);
  }
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr,
                 "usage: floor_copy SOURCE TARGET [SOURCE TARGET ...]\n"
                 "       floor_copy --in-place FILE [FILE ...]\n");
    return 2;
  }
  return replace((argc - 1) / 2, argv + 1, argv + 2, 2);
}
