// The console layer (src/console): the messages, the prompts, the stops and the end of the
// process. It may use the platform and the base.
//
// The console and the system's messages: every line the program shows and every answer it
// reads passes through here, and so do the two ways of ending the process from anywhere.
#ifndef KITPRUNE_CONSOLE_CONSOLE_H_
#define KITPRUNE_CONSOLE_CONSOLE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace kitprune {

// Fixed message codes.
enum FixedMessage : int {
  kCannotOpenScratchFile = 1,
  kWorking = 2,
  kProgramAborted = 3,
  kAmbiguousExpressions = 4,
  kOutputFilesInUse = 5,
  kTooManyElements = 6,
};

// Text message codes (0 and any unlisted code show the text alone).
enum TextMessage : int {
  kTextAlone = 0,
  kMissingFile = 1,
  kCannotOpenFile = 2,
  kCannotDeleteFile = 3,
  kShortNameCommand = 4,
  kShortNameMenu = 5,
  kShortName = 6,
  kBanner = 7,
  kLogFile = 8,
  kRemovingApplication = 9,
  kCannotCopyLogicUnits = 10,
  kPrincipalFiles = 11,
  kOutputFiles = 12,
  kCommandLabel = 13,
  kMenuLabel = 14,
};

// One console line: the bytes exactly, then CR LF.
void write_line(std::string_view text);
// A blank, the text, no line end; the prompt reaches standard output before anything is read.
void write_prompt(std::string_view text);
// Replaces `answer` by the next input line, cut or blank-padded to its length. The end of
// the input is the error stop IO-09 "end of file".
void read_line(FixedText& answer);
// The next input line as read_line takes it, before the cut to the answer's length: its
// first 1024 bytes, and the length of the whole line cut behind its last byte that is
// neither a blank nor a control character (bytes above 127 count), so that a caller can
// refuse an answer that would not fit instead of cutting it.
struct InputLine {
  std::string text;
  std::size_t name_length = 0;
};
InputLine read_input_line();

// The text cut to its significant length, as one line.
void show_line(std::string_view text);
void show_fixed_message(int code);
void show_message(int code, std::string_view t);

// The 80-character text of a fixed message, and the 512-character composition of a text
// message, before show_line cuts them.
FixedText fixed_message_text(int code);
FixedText message_text(int code, std::string_view t);

// Writes the text as a line, runs the end of the process, exit status -1.
[[noreturn]] void stop_with_text(std::string_view text);
// Writes "*ERR* CL-NN description", runs the end of the process, exit status -1.
[[noreturn]] void error_stop(std::string_view error_class, int number,
                             std::string_view description);
// Runs the end of the process (set_end_of_process), flushes the console and ends the process
// (with status -1 whatever was asked when standard output was lost).
[[noreturn]] void end_process(int status);

// What every end of the process runs first, before the console is flushed: the cleanup of
// the work under way, which only the program's top decides. Gives the one it replaces (none
// at first), so that an owner that goes can put it back.
using EndOfProcess = std::function<void()>;
EndOfProcess set_end_of_process(EndOfProcess sequence);

// When an interrupt signal has arrived: the error stop "*ERR* KO-02 interrupted by SIGINT"
// (with the signal's own name). Called before every console and record-file operation.
void act_on_interrupt();
// From here to the end of the process interrupts are not acted on: the output commit has
// begun, and a run that committed ends as it would have without the interrupt.
void hold_interrupts();
bool interrupts_held();

// One line on standard error, "kitprune: " and the text: the reason behind a failure (a
// file and the system's words). Never part of the program's fixed messages on standard output.
void report_reason(std::string_view text);
// The name that reason lines begin with ("kitprune" unless a tool that runs this code
// names itself).
void name_the_program(std::string_view name);

// Sends console output that is still buffered (before a read and at the end). A write that
// fails is an error stop (exit status -1) with the reason on standard error; while the process
// is already ending, it only makes the exit status -1. Later output is dropped.
void flush_console();

// True while the end of the process runs: it must not stop the process again.
bool process_is_ending();

}  // namespace kitprune

#endif  // KITPRUNE_CONSOLE_CONSOLE_H_
