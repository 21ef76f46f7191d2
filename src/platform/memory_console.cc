/*
 * Serves reads from one stored string through a moving offset, which feed resets and
 * unread_console moves back; writes only append to the output strings.
 */
#include "platform/memory_console.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kitprune {

void MemoryConsole::feed(std::string input, bool keyboard, std::function<void()> before_line) {
  input_ = std::move(input);
  used_ = 0;
  keyboard_ = keyboard;
  at_line_start_ = true;
  before_line_ = std::move(before_line);
}

int MemoryConsole::write_console(const char* data, std::size_t n) {
  if (write_error != 0) return write_error;
  output.append(data, n);
  return 0;
}

void MemoryConsole::write_error_console(const char* data, std::size_t n) {
  error_output.append(data, n);
}

int MemoryConsole::read_console(char* buffer, std::size_t n, std::size_t* got) {
  if (at_line_start_ && before_line_) before_line_();
  std::size_t take = std::min(n, input_.size() - used_);
  const std::size_t lf = input_.find('\n', used_);
  // The line feed is handed out with its line: for "ab\ncd" at offset 0, lf is 2 and take at most
  // 3.
  if (lf != std::string::npos) take = std::min(take, lf + 1 - used_);
  if (take != 0) std::memcpy(buffer, input_.data() + used_, take);
  used_ += take;
  *got = take;
  // A line cut short by a small buffer leaves this false, so before_line_ is not called again
  // mid-line.
  at_line_start_ = take == 0 || buffer[take - 1] == '\n';
  return 0;
}

void MemoryConsole::unread_console(std::size_t n) { used_ -= std::min(n, used_); }

}  // namespace kitprune
