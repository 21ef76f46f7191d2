#include "run/process_state.h"

namespace kitprune {

ProcessState process_state() { return {console_state(), record_state(), transaction_state()}; }

}  // namespace kitprune
