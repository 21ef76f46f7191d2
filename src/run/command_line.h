// What the command line asks for besides a run: help, the version, and names too long to keep.
#ifndef KITPRUNE_RUN_COMMAND_LINE_H_
#define KITPRUNE_RUN_COMMAND_LINE_H_

namespace kitprune {

// A sole "--help"/"-h" shows the usage, a sole "--version" the banner: true when shown.
bool handle_informational_words(int argc, const char* const* argv);

// A word the run uses (the base names and the application name) of 80 bytes or more would be
// cut into another name: refused with one line and the failure stop before anything else.
void refuse_long_arguments(int argc, const char* const* argv);

}  // namespace kitprune

#endif  // KITPRUNE_RUN_COMMAND_LINE_H_
