// The one way kitset takes the console from the code it runs (the record layer, the index
// rebuild, a whole kitprune run): a console device that keeps what that code shows on
// standard output, or hands it on line by line, and can feed it answers, with a process
// piece that catches its end.
#ifndef KITPRUNE_TOOLS_OUTPUT_CONSOLE_CAPTURE_H_
#define KITPRUNE_TOOLS_OUTPUT_CONSOLE_CAPTURE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/forwarding_platform.h"
#include "platform/memory_console.h"

namespace kitprune::kitset {

// Thrown at the end of the process after CapturedConsole::end_by_exception().
struct ConsoleEnded {
  int status;  // 0-255, as a parent process would see it
};

// The console and the end of the process of the code it surrounds, in front of a base
// platform: standard output is kept (or handed to a sink a line at a time) and never
// reaches the base's standard output. Output is taken for a pipe, not a terminal, so the
// console layer sends it in blocks and at its flushes. The file system stays the base's.
class CapturedConsole {
 public:
  explicit CapturedConsole(const Platform& base);
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  // The base's pieces with this console and this end of the process in their places.
  Platform pieces();

  // Each line shown goes to `sink` (without its CR LF) as it arrives, instead of being kept.
  void send_lines_to(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }
  // Standard error is kept as well (errors()) instead of reaching the base.
  void keep_errors() { keep_errors_ = true; }
  // Standard input is these bytes, handed out one line a read as a terminal gives them;
  // `before_line`, when given, is called before each line is handed out.
  void answer_with(std::string input, std::function<void()> before_line = {});
  // Keeps only what was shown since the last line of input was handed out, and of that at
  // most about `limit` bytes (the last whole lines): a long listing before a question is
  // not held. REQUIRES: answer_with().
  void keep_since_answer(std::size_t limit) { keep_limit_ = limit; }
  // Keeps only what is shown from now on, as when a line of input is handed out.
  void keep_from_now() { memory_.output.clear(); }
  // The end of the process becomes ConsoleEnded{status & 0xff}, thrown.
  void end_by_exception() { throws_ = true; }
  // The status the process ends with, given the one asked for (for an end that is not thrown).
  void map_exit_status(std::function<int(int)> map) { map_status_ = std::move(map); }

  // What was kept: the bytes as shown (CR LF ends), and split into lines.
  const std::string& output() const { return memory_.output; }
  std::vector<std::string> lines() const;
  const std::string& errors() const { return memory_.error_output; }

 private:
  class Device : public ForwardingConsoleDevice {
   public:
    explicit Device(CapturedConsole* owner, ConsoleDevice* base)
        : ForwardingConsoleDevice(base), owner_(owner) {}
    int write_console(const char* data, std::size_t n) override;
    void write_error_console(const char* data, std::size_t n) override;
    int read_console(char* buffer, std::size_t n, std::size_t* got) override;
    bool console_input_is_terminal() override;
    bool console_output_is_terminal() override { return false; }
    void unread_console(std::size_t n) override;

   private:
    ConsoleDevice& input();
    CapturedConsole* owner_;
  };
  class End : public ForwardingProcessControl {
   public:
    explicit End(CapturedConsole* owner, ProcessControl* base)
        : ForwardingProcessControl(base), owner_(owner) {}
    // Without end_by_exception: what was kept (or a line not yet ended) goes on to the
    // base's console, so that the message of an error stop is not lost, and the base ends
    // the process.
    [[noreturn]] void exit_process(int status) override;

   private:
    CapturedConsole* owner_;
  };

  Platform base_;
  Device device_;
  End end_;
  MemoryConsole memory_;
  std::function<void(std::string_view)> sink_;
  bool keep_errors_ = false;
  bool throws_ = false;
  std::function<int(int)> map_status_;
  bool answers_ = false;
  std::size_t keep_limit_ = 0;
};

// Installs a platform for a scope and puts the one before it back at every way out.
class PlatformScope {
 public:
  explicit PlatformScope(const Platform& p);
  ~PlatformScope();
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;

 private:
  Platform previous_;
};

// While it lives, the console output of the code it surrounds is caught by a
// CapturedConsole, so that the record layer's messages can be read back as text. What was
// shown before belongs to the console before it and is sent there first.
class ConsoleCapture {
 public:
  // With keep_reasons, the reason lines that the code writes on standard error are kept too
  // (reasons()), so that the caller says one line for one error.
  explicit ConsoleCapture(bool keep_reasons = false);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The lines shown so far, without their line ends.
  std::vector<std::string> lines();
  // The same lines joined by "; ".
  std::string text();
  // The reason lines kept (keep_reasons), without the program's name, joined by "; ".
  std::string reasons() const;
  // Why what the code tried failed, in one line: its reasons where it gave any (they name
  // the file and the system's words), else the lines it showed.
  std::string why();

 private:
  std::unique_ptr<CapturedConsole> console_;
  std::unique_ptr<PlatformScope> scope_;
};

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_OUTPUT_CONSOLE_CAPTURE_H_
