#include "output/console_capture.h"

#include <algorithm>

#include "console/console.h"
#include "run/process_state.h"

namespace kitprune::kitset {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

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

CapturedConsole::CapturedConsole(const Platform& base)
    : base_(base), device_(this, base.console), end_(this, base.process) {}

Platform CapturedConsole::pieces() {
  Platform p = base_;
  p.console = &device_;
  p.process = &end_;
  return p;
}

void CapturedConsole::answer_with(std::string input, std::function<void()> before_line) {
  answers_ = true;
  memory_.feed(std::move(input), false, [this, before_line = std::move(before_line)] {
    if (before_line) before_line();
    if (keep_limit_ != 0) memory_.output.clear();
  });
}

std::vector<std::string> CapturedConsole::lines() const {
  return split_at_line_ends(memory_.output);
}

int CapturedConsole::Device::write_console(const char* data, std::size_t n) {
  std::string& output = owner_->memory_.output;
  output.append(data, n);
  const std::size_t limit = owner_->keep_limit_;
  if (limit != 0 && output.size() > limit) {
    // Whole lines go from the front until half the limit is left.
    const std::size_t end = output.find(kLineEnd, output.size() - limit / 2);
    output.erase(0, end == std::string::npos ? output.size() : end + kLineEnd.size());
  }
  if (owner_->sink_) {
    for (std::size_t end; (end = output.find(kLineEnd)) != std::string::npos;) {
      owner_->sink_(std::string_view(output).substr(0, end));
      output.erase(0, end + kLineEnd.size());
    }
  }
  return 0;
}

void CapturedConsole::Device::write_error_console(const char* data, std::size_t n) {
  if (owner_->keep_errors_) {
    owner_->memory_.write_error_console(data, n);
  } else {
    base()->write_error_console(data, n);
  }
}

ConsoleDevice& CapturedConsole::Device::input() {
  return owner_->answers_ ? static_cast<ConsoleDevice&>(owner_->memory_) : *base();
}

int CapturedConsole::Device::read_console(char* buffer, std::size_t n, std::size_t* got) {
  return input().read_console(buffer, n, got);
}

bool CapturedConsole::Device::console_input_is_terminal() {
  return input().console_input_is_terminal();
}

void CapturedConsole::Device::unread_console(std::size_t n) { input().unread_console(n); }

void CapturedConsole::End::exit_process(int status) {
  if (owner_->throws_) throw ConsoleEnded{status & 0xff};
  flush_console();
  std::string& output = owner_->memory_.output;
  if (owner_->sink_) {
    if (!output.empty()) owner_->sink_(output);
  } else if (!output.empty()) {
    owner_->base_.console->write_console(output.data(), output.size());
  }
  output.clear();
  ForwardingProcessControl::exit_process(owner_->map_status_ ? owner_->map_status_(status)
                                                             : status);
}

PlatformScope::PlatformScope(const Platform& p) : previous_(platform()) { set_platform(p); }

PlatformScope::~PlatformScope() { set_platform(previous_); }

ConsoleCapture::ConsoleCapture(bool keep_reasons) {
  // What was shown before belongs to the console in place.
  flush_console();
  console_ = std::make_unique<CapturedConsole>(platform());
  if (keep_reasons) console_->keep_errors();
  scope_ = std::make_unique<PlatformScope>(console_->pieces());
}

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
