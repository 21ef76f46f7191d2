// The reset of the process state. It lives apart from the state itself, since it reaches
// into every part that holds a descriptor or a file.
#include "console/console.h"
#include "platform/platform.h"
#include "records/channel_table.h"
#include "records/staged_files.h"
#include "run/process_state.h"
#include "transaction/transaction.h"

namespace kitprune {

void reset_process_state() {
  // What holds descriptors and files goes first; then every piece is made new at once, so
  // that no piece can be forgotten.
  for (const auto& channel : record_state().channels) {
    if (channel != nullptr && channel->fd >= 0) file_system().close(channel->fd);
    if (channel != nullptr && channel->own_fd >= 0) file_system().close(channel->own_fd);
  }
  record_state().channels = {};
  for (const std::string& stayed : discard_set_transaction()) remove_at_end(stayed);
  release_pinned_files();
  retry_removals();
  // Every piece at once: a piece added to the process state and not made new here does not
  // compile.
  auto [console, records, transaction] = process_state();
  console = {};
  records = {};
  transaction = {};
  process_control().clear_simulated_interrupt();
  process_control().forget_run_answers();
}

}  // namespace kitprune
