#include "support/in_process.h"

#include "console/console.h"
#include "run/run_program.h"
#include "support/fault_platform.h"

namespace kitprune::testing {

int run_in_process(const RunContext& context) {
  try {
    run_program(context);
  } catch (const ProcessEnded& ended) {
    return ended.status;
  }
}

}  // namespace kitprune::testing
