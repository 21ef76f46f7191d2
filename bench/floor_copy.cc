// The least a program that leaves files safely on disk must do.
//
// Usage: floor_copy SOURCE TARGET [SOURCE TARGET ...]   (each TARGET must not exist)
//   each SOURCE copied once to a new TARGET inside the kernel (copy_file_range), flushed.
// Usage: floor_copy --in-place FILE [FILE ...]
//   each FILE copied once beside itself, flushed and renamed over it (so that the old file's
//   blocks and pages are freed), then the directory flushed: what any safe in-place writer
//   pays. FILEs of one directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what, const char* name) {
  std::fprintf(stderr, "floor_copy: %s %s: %s\n", what, name, std::strerror(errno));
  return 1;
}

// Copies `from` into a new `to` and flushes it; 0 or 1 (said on standard error).
int copy_and_flush(const char* from_name, const char* to_name) {
  const int from = open(from_name, O_RDONLY | O_CLOEXEC);
  if (from < 0) return fail("opening", from_name);
  const int to = open(to_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (to < 0) return fail("creating", to_name);
  struct stat st;
  if (fstat(from, &st) != 0) return fail("looking at", from_name);
  off_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("copying", from_name);
    left -= n;
  }
  if (fsync(to) != 0) return fail("flushing", to_name);
  close(to);
  close(from);
  return 0;
}

int in_place(int count, char** files) {
  for (int i = 0; i < count; ++i) {
    const std::string beside = std::string(files[i]) + ".floor-new";
    if (copy_and_flush(files[i], beside.c_str()) != 0) return 1;
    if (rename(beside.c_str(), files[i]) != 0) return fail("renaming over", files[i]);
  }
  const std::string file = files[0];
  const std::size_t slash = file.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  const int d = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return fail("opening", directory.c_str());
  if (fsync(d) != 0) return fail("flushing", directory.c_str());
  close(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--in-place") == 0) return in_place(argc - 2, argv + 2);
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr,
                 "usage: floor_copy SOURCE TARGET [SOURCE TARGET ...]\n"
                 "       floor_copy --in-place FILE [FILE ...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (copy_and_flush(argv[i], argv[i + 1]) != 0) return 1;
  }
  return 0;
}
