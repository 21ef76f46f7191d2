#include "run/output_commit.h"

#include "console/console.h"
#include "records/channel_table.h"
#include "transaction/transaction.h"

namespace kitprune {

void commit_or_stop(SetTransaction& transaction, const std::string& set_path) {
  const CommitResult result = transaction.commit(set_path, [] {
    // Output that cannot be shown stops the run here, while the old set still stands; from
    // here on a run that committed ends as it would have without an interrupt.
    flush_console();
    act_on_interrupt();
    hold_interrupts();
  });
  for (const std::string& warning : result.warnings) report_reason(warning);
  for (const std::string& leftover : result.leftovers) remove_at_end(leftover);
  if (result.outcome == CommitResult::Outcome::done) return;
  report_reason(result.failure.reason());
  error_stop("IO", 9, result.failure.message());
}

}  // namespace kitprune
