#include "run/process_state.h"

#include "expressions/ambiguity.h"
#include "records/channel_table.h"
#include "records/pinned_set.h"
#include "records/platform.h"
#include "records/record_file.h"
#include "records/set_lock.h"
#include "records/staging.h"
#include "run/arguments.h"
#include "run/console.h"

namespace kitprune {
namespace {

// A channel still open after the end of a run: its descriptor goes, its buffered records
// with it (the run is over; nothing of it may reach a file now).
void forget_open_channels() {
  for (int channel = 0; channel < kChannelCount; ++channel) {
    if (RecordFile* f = channel_file(channel); f != nullptr) {
      if (f->fd >= 0) platform().close(f->fd);
      release_channel(channel);
    }
  }
}

}  // namespace

// One line per piece of state; a new piece of process-wide state gets its line here.
void reset_process_state() {
  forget_open_channels();
  discard_staging();
  release_pinned_files();
  forget_output_commit();
  forget_staged_origins();
  retry_removals();
  release_set_locks();
  forget_reserved_file_names();
  clear_ambiguity_heading();
  take_lost_write();
  store_arguments(0, nullptr);
  platform().clear_simulated_interrupt();
  reset_console_state();
}

}  // namespace kitprune
