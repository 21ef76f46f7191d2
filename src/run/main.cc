// The process entry: the command line into the argument table, then the run.
#include <string_view>

#include "console/console.h"
#include "platform/platform.h"
#include "run/arguments.h"
#include "run/command_line.h"
#include "run/run_program.h"

int main(int argc, char** argv) {
  kitprune::prepare_process();
  kitprune::RunContext context;
  kitprune::store_arguments(context.arguments, argc, argv);
  if (kitprune::handle_informational_words(argc, argv)) kitprune::end_process(0);
  kitprune::refuse_unusable_words(argc, argv);
  kitprune::run_program(context);
}
