#include "console/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "console/console_state.h"
#include "platform/platform.h"

namespace kitprune {

ConsoleState& console_state() {
  static ConsoleState state;
  return state;
}

ProcessSetup& process_setup() {
  static ProcessSetup setup;
  return setup;
}

namespace {

constexpr std::size_t kFixedMessageLength = 80;
constexpr std::size_t kTextMessageLength = 512;
constexpr std::size_t kInputLineLength = 1024;
constexpr std::size_t kOutputFlushSize = 16384;
constexpr char kCtrlZ = 26;

ConsoleState& state() { return console_state(); }

// Next byte of standard input, or -1 at its end.
int next_input_byte() {
  ConsoleState& s = state();
  while (s.input_position == s.input_length) {
    if (s.input_ended) return -1;
    std::size_t got = 0;
    const int error = console_device().read_console(s.input, sizeof s.input, &got);
    if (error != 0) {
      act_on_interrupt();
      // A read error is the end of the input as far as the program can tell.
      return -1;
    }
    if (got == 0) return -1;
    s.input_position = 0;
    s.input_length = got;
  }
  return static_cast<unsigned char>(s.input[s.input_position++]);
}

[[noreturn]] void end_of_input() {
  report_reason("standard input: it ended before the answer to the question");
  error_stop("IO", 9, "end of file on standard input");
}

// Writes what standard output holds and empties it; the error of a write that failed (then
// the output counts as lost, and later output is dropped).
int send_pending_output() {
  ConsoleState& s = state();
  if (s.output_lost) s.pending_output.clear();
  if (s.pending_output.empty()) return 0;
  const int error =
      console_device().write_console(s.pending_output.data(), s.pending_output.size());
  s.pending_output.clear();
  if (error != 0) s.output_lost = true;
  return error;
}

void write_reason_line(std::string_view text) {
  std::string line = process_setup().program_name;
  line.append(": ").append(text).push_back('\n');
  console_device().write_error_console(line.data(), line.size());
}

void write_error_on_output(int error) {
  write_reason_line("write error on standard output: " + error_text(error));
}

}  // namespace

void flush_console() {
  const int error = send_pending_output();
  if (error == 0) return;
  // Output that did not arrive is a failure: the run must not go on as if it had been seen.
  write_error_on_output(error);
  if (!state().ending) end_process(-1);
}

void name_the_program(std::string_view name) { process_setup().program_name = name; }

void report_reason(std::string_view text) {
  // Standard output first: both streams into one pipe keep the order of their lines.
  const int error = send_pending_output();
  if (error != 0) write_error_on_output(error);
  write_reason_line(text);
  if (error != 0 && !state().ending) end_process(-1);
}

void write_line(std::string_view text) {
  act_on_interrupt();
  ConsoleState& s = state();
  s.pending_output.append(text);
  s.pending_output.append("\r\n");
  // A terminal sees every line at once; a pipe or a file gets whole blocks, and everything
  // before each read and at the end.
  if (s.pending_output.size() >= kOutputFlushSize ||
      console_device().console_output_is_terminal()) {
    flush_console();
  }
}

void write_prompt(std::string_view text) {
  act_on_interrupt();
  ConsoleState& s = state();
  s.pending_output.push_back(' ');
  s.pending_output.append(text);
  flush_console();
}

InputLine read_input_line() {
  act_on_interrupt();
  flush_console();
  ConsoleState& s = state();
  const bool keyboard = console_device().console_input_is_terminal();
  InputLine result;
  std::string& line = result.text;
  std::size_t count = 0;  // bytes of the line, kept or not
  bool previous_cr = false;
  bool any = false;
  for (;;) {
    const int c = next_input_byte();
    if (c < 0) {
      if (!any) end_of_input();
      previous_cr = false;  // a CR is dropped only right before an LF
      break;
    }
    if (c == kCtrlZ) {
      // From the keyboard Ctrl-Z ends the input at once; in a file it ends the line it is
      // on, which is still read, and everything after it.
      if (keyboard || !any) end_of_input();
      s.input_ended = true;
      s.input_position = s.input_length;
      previous_cr = false;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() <= kInputLineLength) line.push_back(static_cast<char>(c));
    ++count;
    // Measured over the whole line: what lies beyond the bytes kept still counts.
    if (c > 32 && c != 127) result.name_length = count;
    previous_cr = (c == '\r');
  }
  std::size_t length = previous_cr ? count - 1 : count;
  if (length > kInputLineLength) length = kInputLineLength;
  line.resize(length);
  return result;
}

void read_line(FixedText& answer) { answer.assign(read_input_line().text); }

void show_line(std::string_view text) { write_line(cut_to_significant(text)); }

FixedText fixed_message_text(int code) {
  static const char* const kTexts[] = {
      "Cannot open scratch file",
      "Working ...",
      "Program aborted.",
      "Ambiguous expressions:",
      "Someone is using output binary files",
      "Too many elements for dimensions of vectors",
  };
  if (code >= 1 && code <= 6) return FixedText(kTexts[code - 1], kFixedMessageLength);
  return FixedText(" ", kFixedMessageLength);
}

FixedText message_text(int code, std::string_view t) {
  std::string m;
  switch (code) {
    case kMissingFile:
      m = std::string("Missing file ").append(t);
      break;
    case kCannotOpenFile:
      m = std::string("Cannot open file ").append(t);
      break;
    case kCannotDeleteFile:
      m = std::string("Cannot delete file ").append(t);
      break;
    case kShortNameCommand:
      m = std::string(t).append("(warning: short name command)");
      break;
    case kShortNameMenu:
      m = std::string(t).append("(warning: short name menu)");
      break;
    case kShortName:
      m = std::string(t).append("(warning: short name)");
      break;
    case kBanner:
      m = std::string("# ").append(cut_to_significant(t)).append(" V.1.0").append(" #");
      break;
    case kLogFile:
      m = std::string("Log file ").append(t);
      break;
    case kRemovingApplication:
      m = std::string("Removing application ").append(t);
      break;
    case kCannotCopyLogicUnits:
      m = std::string("Cannot copy logic units ").append(t);
      break;
    case kPrincipalFiles:
      m = std::string("Principal binary files ").append(cut_to_significant(t)).append(".b0#");
      break;
    case kOutputFiles:
      m = std::string("Output binary files ").append(cut_to_significant(t)).append(".b0#");
      break;
    case kCommandLabel:
      m = std::string(t).append("(comando)");
      break;
    case kMenuLabel:
      m = std::string(t).append("(menu)");
      break;
    default:
      m = std::string(t);
      break;
  }
  return FixedText(m, kTextMessageLength);
}

void show_fixed_message(int code) { show_line(fixed_message_text(code).view()); }

void show_message(int code, std::string_view t) { show_line(message_text(code, t).view()); }

EndOfProcess set_end_of_process(EndOfProcess sequence) {
  return std::exchange(process_setup().end_of_process, std::move(sequence));
}

bool process_is_ending() { return state().ending; }

void end_process(int status) {
  ConsoleState& s = state();
  if (!s.ending) {
    s.ending = true;
    // A copy: the sequence may be replaced while it runs (by an owner that ends).
    if (const EndOfProcess sequence = process_setup().end_of_process; sequence) sequence();
  }
  flush_console();
  if (s.output_lost) status = -1;
  // Give back input read ahead but not used, so that a caller sharing the stream goes on
  // where this program stopped.
  if (!s.input_ended && s.input_length > s.input_position) {
    console_device().unread_console(s.input_length - s.input_position);
  }
  s.input_position = s.input_length = 0;
  s.input_ended = false;
  s.ending = false;
  s.interrupts_held = false;
  s.output_lost = false;
  process_control().exit_process(status);
  std::abort();  // exit_process does not return
}

void stop_with_text(std::string_view text) {
  write_line(text);
  end_process(-1);
}

void error_stop(std::string_view error_class, int number, std::string_view description) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02d", number % 100);
  std::string line = "*ERR* ";
  line.append(error_class).append("-").append(digits).append(" ").append(description);
  // The line must be written even when the stop comes from an interrupt.
  ConsoleState& s = state();
  const bool was_ending = s.ending;
  s.ending = true;
  write_line(line);
  s.ending = was_ending;
  end_process(-1);
}

void hold_interrupts() { state().interrupts_held = true; }

bool interrupts_held() { return state().interrupts_held; }

void act_on_interrupt() {
  ConsoleState& s = state();
  if (s.ending || s.interrupts_held) return;
  const int signal_number = process_control().pending_interrupt();
  if (signal_number == 0) return;
  report_reason(std::string(signal_name(signal_number)) + ": the run was interrupted");
  error_stop("KO", 2, std::string("interrupted by ") + signal_name(signal_number));
}

}  // namespace kitprune
