// One run of kitprune inside the test's own process, as main makes it: for the tests and the
// fuzzer that drive whole runs through a platform double.
#ifndef KITPRUNE_TESTS_SUPPORT_IN_PROCESS_H_
#define KITPRUNE_TESTS_SUPPORT_IN_PROCESS_H_

#include "run/run_context.h"

namespace kitprune::testing {

// Runs the context's command line and ends the process as main does; gives the exit status as
// a parent process sees it (255 for -1). REQUIRES: a platform that ends the process by an
// exception (SimulatedProcess::ends_by_exception); any other exception passes through.
int run_in_process(const RunContext& context);

}  // namespace kitprune::testing

#endif  // KITPRUNE_TESTS_SUPPORT_IN_PROCESS_H_
