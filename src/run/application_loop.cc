// The scratch copies and the loop that removes applications.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "applications/application_records.h"
#include "applications/command_records.h"
#include "console/console.h"
#include "records/record_file.h"
#include "run/arguments.h"
#include "run/run_program.h"

namespace kitprune {
namespace {

constexpr std::string_view kApplicationPrompt =
    "Name of application you want remove (case sensitive):";

// Fills one scratch copy from the principal file of the extension.
bool fill_scratch_copy(RunState& run, std::string_view extension, int scratch, int record_length) {
  if (!open_set_file(run.principal_base_name.view(), extension, kPrincipalChannel, record_length,
                     Opening::existing)) {
    return false;
  }
  // The principal file, open and held under the set's lock, is the scratch copy until the
  // run first writes it: nothing is copied that a removal would read once and throw away.
  run.step_status = take_as_scratch_copy(kPrincipalChannel, scratch);
  close_record_file(kPrincipalChannel);
  return run.step_status == kStepDone;
}

// Where a prompted run would ask for its next name.
void tell_watcher(const RunState& run) {
  if (run.context.name_watcher) run.context.name_watcher();
}

// The note for an application of the command line that is not there: unlike a typed
// answer, no list comes again to show it.
void note_not_found(const RunState& run) {
  report_reason(std::string(cut_to_significant(run.answer.view())) +
                ": no application of that name");
}

// Takes the next application name from the command line into the answer and shows it:
// false when every name has been taken.
bool next_command_line_name(RunState& run, int* word) {
  if (*word >= run.argument_count) return false;
  std::int16_t status = 0;
  argument_text(run.context.arguments, static_cast<std::int16_t>(*word), run.answer, &status);
  ++*word;
  show_message(kRemovingApplication, run.answer.view());
  run.prompting = false;
  return true;
}

// The names come from the command line, each in turn (words 3 to 9), or one answer after
// another at the prompt. The set is written once, after the last name; a failure discards
// every removal of the run.
void remove_applications(RunState& run) {
  run.b01_changed = false;
  run.b02_changed = false;
  run.prompting = true;
  const bool from_command_line = run.argument_count >= 4;
  int word = 3;
  for (;;) {
    if (from_command_line) {
      const bool taken = next_command_line_name(run, &word);
      tell_watcher(run);
      if (!taken) return;
      // An empty word names nothing; the names after it still count.
      if (run.answer.all_blank()) continue;
      // Once the run has removed the last application, as a prompted run would stop asking,
      // a further name finds nothing: it is not found, and no failure.
      if (run.b01_changed && find_first_marked(kApplicationMarker, kApplicationsScratch) == 0) {
        note_not_found(run);
        continue;
      }
    } else {
      run.step_status = list_applications(kApplicationsScratch, kApplicationMarker);
      if (run.step_status == kStepNotFound) return;
      prompt_for_text(cut_to_significant(kApplicationPrompt), run.answer);
      if (run.answer.all_blank()) return;
    }
    if (output_files_in_use(run.output_base_name.view())) {
      run.step_status = kStepFailed;
      return;
    }
    // The last name of the command line: what its removal writes becomes the output.
    const bool last = from_command_line && word >= run.argument_count;
    RemovalFinding finding;
    remove_named_application(run, last, &finding);
    if (run.step_status == kStepDone) {
      run.b01_changed = true;
      run.removed_names.emplace_back(cut_to_significant(run.answer.view()));
      run.removed_answers.emplace_back(run.answer.view());
      run.removed_records.push_back(finding.record);
      run.last_finding = finding;
      remove_commands_of_application(run, last);
      if (run.step_status == kStepDone) run.b02_changed = true;
    }
    if (run.step_status == kStepNotFound && !run.prompting) note_not_found(run);
    // The run fails, as it always has, where the set it read has no application to look in.
    if (run.step_status == kStepFailed && !run.b01_changed &&
        find_first_marked(kApplicationMarker, kApplicationsScratch) == 0) {
      report_reason(set_file_path(run.principal_base_name.view(), "b01") +
                    " holds no application record");
    }
    if (run.step_status == kStepFailed) return;
  }
}

// After the removals: each removed name that another application still carries, where
// naming it again would find it, is noted with that record's number in the ".b01" the run
// writes. A name removed again in the same run is noted only if yet another remains.
void note_names_that_remain(const RunState& run) {
  std::vector<std::string> noted;
  for (const std::string& answer : run.removed_answers) {
    if (std::find(noted.begin(), noted.end(), answer) != noted.end()) continue;
    noted.push_back(answer);
    // No record before the name's last removal matched it, and each removal after that
    // moved a record forward by at most one: the search starts there.
    const auto last = std::find(run.removed_answers.rbegin(), run.removed_answers.rend(), answer);
    const std::size_t index = static_cast<std::size_t>(run.removed_answers.rend() - last) - 1;
    const int later = static_cast<int>(run.removed_answers.size() - 1 - index);
    const int from = std::max(1, run.removed_records[index] - later);
    int number = 0;
    // A single removal saw the records behind it as they were copied: no search again.
    const bool seen = run.removed_answers.size() == 1 && run.last_finding.next_known;
    const int record = seen ? run.last_finding.next
                            : find_application_record(kApplicationsScratch, kApplicationMarker,
                                                      answer, &number, from);
    if (seen) number = run.last_finding.next_number;
    if (record <= 0 || number == 0) continue;
    report_reason("another application named " + std::string(cut_to_significant(answer)) +
                  " remains at record " + std::to_string(record) + "; name it again to remove it");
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
  if (!run.b01_changed || run.step_status == kStepFailed) return Next::end_of_run;
  note_names_that_remain(run);
  run.step_status = kStepFailed;
  return Next::output_stage;
}

}  // namespace kitprune
