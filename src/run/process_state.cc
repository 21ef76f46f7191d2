#include "run/process_state.h"

namespace kitprune {

ProcessState& process_state() {
  static ProcessState state;
  return state;
}

RecordState& record_state() { return process_state().records; }

ProcessSetup& process_setup() {
  static ProcessSetup setup;
  return setup;
}

}  // namespace kitprune
