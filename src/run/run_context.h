// What one run is given by its caller and keeps for its length: the command line and the
// watcher of its names. The caller makes it (the entry, kitset plan, a test) and hands it to
// run_program; nothing of it outlives the run's caller.
#ifndef KITPRUNE_RUN_RUN_CONTEXT_H_
#define KITPRUNE_RUN_RUN_CONTEXT_H_

#include <functional>

namespace kitprune {

// The command line as stored at the start: each word cut to 79 bytes and a zero byte.
inline constexpr int kArgumentSlots = 10;
inline constexpr int kArgumentSlotSize = 80;
struct ArgumentTable {
  char slots[kArgumentSlots][kArgumentSlotSize] = {};
  int count = 0;
};

struct RunContext {
  ArgumentTable arguments;
  // In a run that takes its names from the command line, called each time a name has been
  // taken and shown, and once more when none is left: where a prompted run would ask for the
  // next one (kitset plan reads the run's state there). Empty: nobody watches.
  std::function<void()> name_watcher;
};

}  // namespace kitprune

#endif  // KITPRUNE_RUN_RUN_CONTEXT_H_
