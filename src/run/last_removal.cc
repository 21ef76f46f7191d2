// The removals of the application loop, the last one of a command line written straight into
// the staged output set.
#include "applications/application_records.h"
#include "applications/command_records.h"
#include "records/record_file.h"
#include "run/run_program.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

// The temporary copy on `channel`: the staged file of the output set's file of the extension
// where it is the last removal's and one can be made, else a scratch file.
bool make_temporary(const RunState& run, bool last, int channel, std::string_view extension,
                    int record_length) {
  if (last && run.transaction != nullptr &&
      open_staged_copy(*run.transaction, channel,
                       set_file_path(run.output_base_name.view(), extension), record_length)) {
    return true;
  }
  return create_scratch_file(channel, record_length);
}

}  // namespace

void remove_named_application(RunState& run, bool last, RemovalFinding* finding) {
  *finding = RemovalFinding();
  int matching_record = 0;
  if (!find_record_to_remove(kApplicationsScratch, kApplicationMarker, run.answer.view(),
                             &run.application_number, &run.step_status, &matching_record)) {
    return;
  }
  if (!make_temporary(run, last, kApplicationsTemporary, "b01", kB01Length)) return;
  remove_found_record(kApplicationsScratch, kApplicationsTemporary, kApplicationMarker,
                      run.answer.view(), matching_record, &run.step_status, finding);
}

void remove_commands_of_application(RunState& run, bool last) {
  run.step_status = kStepFailed;
  if (!make_temporary(run, last, kCommandsTemporary, "b02", kB02Length)) return;
  remove_commands_into(kCommandsScratch, kCommandsTemporary, run.application_number,
                       &run.step_status);
}

}  // namespace kitprune
