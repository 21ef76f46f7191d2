// What the command line asks for besides a run: help, the version, and words that the run
// could only misread.
#ifndef KITPRUNE_RUN_COMMAND_LINE_H_
#define KITPRUNE_RUN_COMMAND_LINE_H_

namespace kitprune {

// A sole "--help"/"-h" shows the usage, a sole "--version" the banner: true when shown.
bool handle_informational_words(int argc, const char* const* argv);

// Words the run would misread are refused with one line and the failure stop, before
// anything else is shown or touched: more than 9 words (the table keeps 9), a word that
// begins with "-" (an option, which a run has none of: a set named so is reached as
// ./-name), and a name of 80 bytes or more, which would be cut into another name. The words
// are looked at in order, the count first.
void refuse_unusable_words(int argc, const char* const* argv);

}  // namespace kitprune

#endif  // KITPRUNE_RUN_COMMAND_LINE_H_
