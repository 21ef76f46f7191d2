// A console device in memory: the input is given bytes, handed out a line a read as a
// terminal gives them (so that input read ahead of its use stays visible), and what is
// shown on standard output and standard error is kept as bytes. The test doubles and
// kitset's capture of a run both take the console's place with it.
#ifndef KITPRUNE_PLATFORM_MEMORY_CONSOLE_H_
#define KITPRUNE_PLATFORM_MEMORY_CONSOLE_H_

#include <functional>
#include <string>

#include "platform/platform.h"

namespace kitprune {

class MemoryConsole : public ConsoleDevice {
 public:
  // Standard input is these bytes from now on; `keyboard`: it counts as a terminal.
  // `before_line`, when given, is called before each line is handed out.
  void feed(std::string input, bool keyboard = false, std::function<void()> before_line = {});

  std::string output;        // standard output, as shown
  std::string error_output;  // standard error
  int write_error = 0;       // when set, every write to standard output fails with it

  int write_console(const char* data, std::size_t n) override;
  void write_error_console(const char* data, std::size_t n) override;
  int read_console(char* buffer, std::size_t n, std::size_t* got) override;
  bool console_input_is_terminal() override { return keyboard_; }
  // Output in memory is a pipe, not a terminal: the console layer sends it in blocks.
  bool console_output_is_terminal() override { return false; }
  void unread_console(std::size_t n) override;

 private:
  std::string input_;
  std::size_t used_ = 0;
  bool keyboard_ = false;
  bool at_line_start_ = true;
  std::function<void()> before_line_;
};

}  // namespace kitprune

#endif  // KITPRUNE_PLATFORM_MEMORY_CONSOLE_H_
