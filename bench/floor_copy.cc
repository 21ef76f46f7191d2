// The least a program that leaves files safely on disk must do: each SOURCE copied once to a
// new TARGET inside the kernel (copy_file_range) and flushed (fsync).
//
// Usage: floor_copy SOURCE TARGET [SOURCE TARGET ...]   (each TARGET must not exist)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* what, const char* name) {
  std::fprintf(stderr, "floor_copy: %s %s: %s\n", what, name, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: floor_copy SOURCE TARGET [SOURCE TARGET ...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const int from = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (from < 0) return fail("opening", argv[i]);
    const int to = open(argv[i + 1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (to < 0) return fail("creating", argv[i + 1]);
    struct stat st;
    if (fstat(from, &st) != 0) return fail("looking at", argv[i]);
    off_t left = st.st_size;
    while (left > 0) {
      const ssize_t n = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("copying", argv[i]);
      left -= n;
    }
    if (fsync(to) != 0) return fail("flushing", argv[i + 1]);
    close(to);
    close(from);
  }
  return 0;
}
