#include "kitset_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "records/forwarding_platform.h"
#include "records/platform.h"
#include "run/console.h"

namespace kitprune::kitset {
namespace {

constexpr std::size_t kBlockSize = 65536;

struct Output {
  std::string pending;
  int error = 0;  // the first refused write; nothing more is tried after it
};

Output& output() {
  static Output o;
  return o;
}

// Standard output is written here and not through the platform's console, whose writes
// are unchecked: a lost line must make kitset fail.
void write_pending() {
  Output& o = output();
  std::size_t at = 0;
  while (o.error == 0 && at < o.pending.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, o.pending.data() + at, o.pending.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      o.error = n < 0 ? errno : EIO;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  o.pending.clear();
}

// kitset's own output never goes through the console: what does is the record layer's.
class KitsetPlatform : public ForwardingPlatform {
 public:
  explicit KitsetPlatform(Platform* base) : ForwardingPlatform(base) {}

  int write_console(const char* data, std::size_t n) override {
    pending_.append(data, n);
    for (std::size_t end; (end = pending_.find("\r\n")) != std::string::npos;) {
      complain(pending_.substr(0, end));
      pending_.erase(0, end + 2);
    }
    return 0;
  }
  [[noreturn]] void exit_process(int status) override {
    if (!pending_.empty()) complain(pending_);
    pending_.clear();
    ForwardingPlatform::exit_process(status >= 0 && status < kTrouble ? status : kTrouble);
  }

 private:
  std::string pending_;
};

}  // namespace

void take_over_console() {
  static KitsetPlatform instance(&platform());
  set_platform(&instance);
}

void out_line(std::string_view line) {
  Output& o = output();
  o.pending.append(line).push_back('\n');
  if (o.pending.size() >= kBlockSize) write_pending();
}

void complain(std::string_view text) {
  std::string line = "kitset: ";
  line.append(text).push_back('\n');
  platform().write_error_console(line.data(), line.size());
}

void fail(std::string_view text) {
  complain(text);
  finish(kTrouble);
}

void finish(int status) {
  write_pending();
  if (const int error = output().error; error != 0) {
    complain("write error on standard output: " + error_text(error));
    status = kTrouble;
  }
  end_process(status);
}

}  // namespace kitprune::kitset
