// kitset's own output: lines with LF ends on standard output, written in blocks and every
// write checked, and its messages on standard error, each "kitset: " and one line. Output
// that cannot be written is a failure (exit status 2), never a silent success; a reader
// that has gone ends kitset as it ends a filter, by SIGPIPE and without a word.
#ifndef KITPRUNE_TOOLS_OUTPUT_KITSET_OUTPUT_H_
#define KITPRUNE_TOOLS_OUTPUT_KITSET_OUTPUT_H_

#include <string_view>

namespace kitprune::kitset {

// The exit status of trouble: a bad command line, a set or a file that cannot be used,
// output that was lost.
inline constexpr int kTrouble = 2;

// Makes the record layer's console lines (a message such as "Missing file X", an error
// line "*ERR* ...") kitset messages on standard error, and its failure stop (status -1) an
// end with status kTrouble. Called once at the start; kitset's own output goes to the
// platform that was in place then.
void take_over_console();

// One line of standard output, LF added.
void out_line(std::string_view line);
// Bytes of standard output as they stand (a line given in pieces).
void out_text(std::string_view text);
// One line on standard error: "kitset: ", the text, LF.
void complain(std::string_view text);
// complain(), then the end with status kTrouble.
[[noreturn]] void fail(std::string_view text);
// Writes what is still buffered and ends the process with `status`; when standard output
// refused a write, the reason goes to standard error and the status is kTrouble, and when
// its reader has gone the process ends by SIGPIPE, quietly.
[[noreturn]] void finish(int status);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_OUTPUT_KITSET_OUTPUT_H_
