// What the console keeps for the length of a process, and what the process is set up with
// once. The console layer owns both; run/process_state.h composes the state with the other
// layers' pieces into the process state that one reset makes new (the setup stays).
#ifndef KITPRUNE_CONSOLE_CONSOLE_STATE_H_
#define KITPRUNE_CONSOLE_CONSOLE_STATE_H_

#include <cstddef>
#include <functional>
#include <string>

namespace kitprune {

// The console: output not yet written, input read ahead, and how the process is ending.
struct ConsoleState {
  std::string pending_output;
  bool ending = false;
  bool interrupts_held = false;  // from the output commit on, an interrupt changes nothing
  // Standard input, read ahead in blocks.
  char input[4096] = {};
  std::size_t input_position = 0;
  std::size_t input_length = 0;
  bool input_ended = false;  // a Ctrl-Z in redirected input ended it
  bool output_lost = false;  // a write of standard output failed: nothing more goes there
};
ConsoleState& console_state();

// What the process is set up with, and a reset leaves: what every end of the process runs
// (set_end_of_process), and the name its reason lines begin with.
struct ProcessSetup {
  std::function<void()> end_of_process;
  std::string program_name = "kitprune";
};
ProcessSetup& process_setup();

}  // namespace kitprune

#endif  // KITPRUNE_CONSOLE_CONSOLE_STATE_H_
