#include "run/end_of_work.h"

#include <string>
#include <utility>

#include "records/channel_table.h"
#include "records/record_file.h"
#include "records/staged_files.h"
#include "transaction/transaction.h"

namespace kitprune {

void end_the_work(SetLocks& locks) {
  close_channels_at_end();
  // The names that would not go are tried again with the removals put off.
  for (const std::string& stayed : discard_set_transaction()) remove_at_end(stayed);
  settle_removals_at_end();
  // An empty lock file that stays does no harm (the next run on the set takes and removes
  // it), but it is said.
  for (const std::string& warning : locks.release()) report_reason(warning);
  if (const std::string lost = take_lost_write(); !lost.empty()) {
    if (output_committed()) {
      report_reason(lost);
    } else {
      error_stop("IO", kRefused, lost);
    }
  }
}

EndOfWork::EndOfWork(SetLocks& locks)
    : replaced_(set_end_of_process([&locks] { end_the_work(locks); })) {}

EndOfWork::~EndOfWork() { set_end_of_process(std::move(replaced_)); }

}  // namespace kitprune
