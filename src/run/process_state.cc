/*
 * Bundles references to each layer's state, so writes through them reach the originals.
 */
#include "run/process_state.h"

namespace kitprune {

ArgumentTable& argument_table() {
  // Built on the first call.
  static ArgumentTable table;
  return table;
}

ProcessState process_state() {
  return {console_state(), argument_table(), record_state(), transaction_state(),
          expression_state()};
}

}  // namespace kitprune
