#include "console_capture.h"

#include <algorithm>

#include "console/console.h"
#include "run/process_state.h"

namespace kitprune::kitset {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// A final line end adds no empty line: "a\r\nb\r\n" gives "a" and "b", while text after the last
// line end counts as a line.
std::vector<std::string> split_at_line_ends(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find(kLineEnd);
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + kLineEnd.size());
  }
  return lines;
}

}  // namespace

void CapturedConsole::answer_with(std::string input, std::function<void()> before_line) {
  answers_ = true;
  input_ = std::move(input);
  used_ = 0;
  at_line_start_ = true;
  before_line_ = std::move(before_line);
}

std::vector<std::string> CapturedConsole::lines() const { return split_at_line_ends(output_); }

int CapturedConsole::write_console(const char* data, std::size_t n) {
  output_.append(data, n);
  if (keep_limit_ != 0 && output_.size() > keep_limit_) {
    // Whole lines go from the front until half the limit is left.
    const std::size_t end = output_.find(kLineEnd, output_.size() - keep_limit_ / 2);
    output_.erase(0, end == std::string::npos ? output_.size() : end + kLineEnd.size());
  }
  if (sink_) {
    for (std::size_t end; (end = output_.find(kLineEnd)) != std::string::npos;) {
      sink_(std::string_view(output_).substr(0, end));
      output_.erase(0, end + kLineEnd.size());
    }
  }
  return 0;
}

void CapturedConsole::write_error_console(const char* data, std::size_t n) {
  if (keep_errors_) {
    errors_.append(data, n);
  } else {
    ForwardingPlatform::write_error_console(data, n);
  }
}

int CapturedConsole::read_console(char* buffer, std::size_t n, std::size_t* got) {
  if (!answers_) return ForwardingPlatform::read_console(buffer, n, got);
  if (at_line_start_) {
    if (before_line_) before_line_();
    if (keep_limit_ != 0) output_.clear();
  }
  std::size_t take = std::min(n, input_.size() - used_);
  const std::size_t lf = input_.find('\n', used_);
  if (lf != std::string::npos) take = std::min(take, lf + 1 - used_);
  std::copy_n(input_.data() + used_, take, buffer);
  used_ += take;
  *got = take;
  at_line_start_ = take == 0 || buffer[take - 1] == '\n';
  return 0;
}

bool CapturedConsole::console_input_is_terminal() {
  return answers_ ? false : ForwardingPlatform::console_input_is_terminal();
}

void CapturedConsole::unread_console(std::size_t n) {
  if (answers_) {
    used_ -= std::min(n, used_);
  } else {
    ForwardingPlatform::unread_console(n);
  }
}

void CapturedConsole::exit_process(int status) {
  if (throws_) throw ConsoleEnded{status & 0xff};
  flush_console();
  if (sink_) {
    if (!output_.empty()) sink_(output_);
  } else if (!output_.empty()) {
    base()->write_console(output_.data(), output_.size());
  }
  output_.clear();
  ForwardingPlatform::exit_process(map_status_ ? map_status_(status) : status);
}

PlatformScope::PlatformScope(Platform* p) : previous_(&platform()) { set_platform(p); }

PlatformScope::~PlatformScope() { set_platform(previous_); }

ConsoleCapture::ConsoleCapture(bool keep_reasons) {
  // What was shown before belongs to the console in place.
  flush_console();
  console_ = std::make_unique<CapturedConsole>(&platform());
  if (keep_reasons) console_->keep_errors();
  scope_ = std::make_unique<PlatformScope>(console_.get());
}

// The flush runs while the capture is still installed, so pending text does not reach the outer
// console. The scope goes before console_, since the installed pieces point into it.
ConsoleCapture::~ConsoleCapture() {
  flush_console();
  scope_.reset();
}

std::vector<std::string> ConsoleCapture::lines() {
  flush_console();
  return console_->lines();
}

std::string ConsoleCapture::text() {
  std::string joined;
  // Empty lines after the first text still get a separator: "a", "", "b" gives "a; ; b".
  for (const std::string& line : lines()) joined += (joined.empty() ? "" : "; ") + line;
  return joined;
}

std::string ConsoleCapture::reasons() const {
  const std::string prefix = process_setup().program_name + ": ";
  std::string joined;
  std::string_view rest = console_->errors();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The name is cut before the empty test, so a line holding just the prefix is dropped too.
    if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
    if (line.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  return joined;
}

std::string ConsoleCapture::why() {
  std::string reason = reasons();
  return reason.empty() ? text() : reason;
}

}  // namespace kitprune::kitset
