// Steps 3 to 5 of the run: the scratch copies and the loop that removes applications.
#include "applications/application_records.h"
#include "applications/command_records.h"
#include "records/record_file.h"
#include "run/arguments.h"
#include "run/console.h"
#include "run/run_program.h"

namespace kitprune {
namespace {

constexpr std::string_view kApplicationMarker = "#1";
constexpr std::string_view kApplicationPrompt =
    "Name of application you want remove (case sensitive):";

// Fills one scratch copy from the principal file of the extension.
bool fill_scratch_copy(RunState& run, std::string_view extension, int scratch, int record_length) {
  if (!open_set_file(run.principal_base_name.view(), extension, kPrincipalChannel, record_length,
                     0)) {
    return false;
  }
  run.status_word = copy_record_file(kPrincipalChannel, scratch);
  close_record_file(kPrincipalChannel);
  return run.status_word == 0;
}

void remove_applications(RunState& run) {
  run.b01_changed = false;
  run.b02_changed = false;
  run.prompting = true;
  for (;;) {
    if (run.argument_count >= 4) {
      std::int16_t status = 0;
      argument_text(3, run.answer, &status);
      show_message(kRemovingApplication, run.answer.view());
      run.prompting = false;
    } else {
      run.status_word = list_applications(kApplicationsScratch, kApplicationMarker);
      if (run.status_word == 2) return;
      prompt_for_text(cut_to_significant(kApplicationPrompt), run.answer);
    }
    if (run.answer.all_blank()) return;
    if (output_files_in_use(run.output_base_name.view())) {
      run.status_word = 1;
      return;
    }
    remove_application_record(kApplicationsScratch, kApplicationsTemporary, kApplicationMarker,
                              run.answer.view(), &run.application_number, &run.status_word);
    if (run.status_word == 0) {
      run.b01_changed = true;
      remove_application_commands(kCommandsScratch, kCommandsTemporary, run.application_number,
                                  &run.status_word);
      if (run.status_word == 0) run.b02_changed = true;
    }
    if (!run.prompting || run.status_word == 1) return;
  }
}

}  // namespace

Next scratch_copies_and_applications(RunState& run) {
  if (!create_scratch_file(kApplicationsScratch, kB01Length)) return Next::abort;
  run.b01_scratch = true;
  if (!create_scratch_file(kCommandsScratch, kB02Length)) return Next::abort;
  run.b02_scratch = true;
  if (!fill_scratch_copy(run, "b01", kApplicationsScratch, kB01Length)) return Next::abort;
  if (!fill_scratch_copy(run, "b02", kCommandsScratch, kB02Length)) return Next::abort;
  remove_applications(run);
  if (!run.b01_changed || run.status_word == 1) return Next::end_of_run;
  run.status_word = 1;
  return Next::output_stage;
}

}  // namespace kitprune
