#include "output/kitset_output.h"

#include <cerrno>
#include <string>

#include "console/console.h"
#include "output/console_capture.h"
#include "platform/platform.h"

namespace kitprune::kitset {
namespace {

constexpr std::size_t kBlockSize = 65536;

struct Output {
  bool taken_over = false;
  Platform stream;  // where standard output really goes, and the process that ends
  std::string pending;
  int error = 0;  // the first refused write; nothing more is tried after it
  bool reported = false;
};

Output& output() {
  static Output o;
  return o;
}

ConsoleDevice& stream() {
  Output& o = output();
  return o.taken_over ? *o.stream.console : console_device();
}

void write_pending() {
  Output& o = output();
  if (o.error == 0 && !o.pending.empty()) {
    o.error = stream().write_console(o.pending.data(), o.pending.size());
  }
  o.pending.clear();
  // A reader that has gone ends kitset at once, as it would end any filter; the end of
  // its work still runs first (locks, scratch files).
  if (o.error == EPIPE) finish(kTrouble);
}

}  // namespace

void take_over_console() {
  output().taken_over = true;
  output().stream = platform();
  static CapturedConsole console(platform());
  console.send_lines_to([](std::string_view line) { complain(line); });
  console.map_exit_status([](int status) {
    if (output().error == EPIPE) output().stream.process->end_as_broken_pipe();
    return status >= 0 && status < kTrouble ? status : kTrouble;
  });
  set_platform(console.pieces());
}

void out_text(std::string_view text) {
  Output& o = output();
  if (o.error != 0) return;
  o.pending.append(text);
  if (o.pending.size() >= kBlockSize) write_pending();
}

void out_line(std::string_view line) {
  Output& o = output();
  if (o.error != 0) return;
  o.pending.append(line).push_back('\n');
  if (o.pending.size() >= kBlockSize) write_pending();
}

void complain(std::string_view text) {
  std::string line = "kitset: ";
  line.append(text).push_back('\n');
  console_device().write_error_console(line.data(), line.size());
}

void fail(std::string_view text) {
  complain(text);
  finish(kTrouble);
}

void finish(int status) {
  Output& o = output();
  if (o.error == 0) write_pending();
  if (o.error != 0 && o.error != EPIPE) {
    if (!o.reported) complain("write error on standard output: " + error_text(o.error));
    o.reported = true;
    status = kTrouble;
  }
  end_process(status);
}

}  // namespace kitprune::kitset
