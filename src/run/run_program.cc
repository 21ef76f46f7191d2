#include "run/run_program.h"

#include "console/console.h"
#include "records/record_file.h"
#include "run/arguments.h"
#include "run/end_of_work.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

constexpr std::string_view kProgramName = "kitprune";
constexpr std::string_view kPrincipalPrompt = "Name without extension of principal binary files[";
constexpr std::string_view kOutputPrompt = "Name without extension of output binary files:[";
constexpr std::string_view kPromptClose = "]: ";
// Whether the part after the dot is the extension of a file of a set.
bool is_set_extension(std::string_view dropped) {
  for (const SetMember& member : kSetMembers) {
    if (dropped.size() == 4 && dropped.substr(1) == member.extension) return true;
  }
  return false;
}

// An answer that names a file with its extension names the set: the extension goes. Where
// what goes is no extension of a set (res.new), the set meant may be another one: a note on
// standard error says which set the name now stands for.
void apply_base_name_rule(FixedText& answer, FixedText& base_name) {
  if (answer.all_blank()) return;
  const int k = extension_dot_position(answer.view());
  const std::string given(cut_to_significant(answer.view()));
  if (k == 1) {
    answer.fill_blanks();
  } else if (k > 1) {
    answer.assign(answer.view().substr(0, static_cast<std::size_t>(k - 1)));
  }
  if (!answer.all_blank()) base_name = answer;
  if (k == 0) return;
  const std::string_view dropped = std::string_view(given).substr(static_cast<std::size_t>(k - 1));
  if (is_set_extension(dropped)) return;
  report_reason(given + ": \"" + std::string(dropped) + "\" is dropped; the set is " +
                std::string(cut_to_significant(base_name.view())));
}

// The prompt for a base name, with the current name as the default in brackets. An answer
// that does not fit is refused, not cut: its first bytes could name another set, even the
// principal one.
void ask_for_base_name(RunState& run, std::string_view prompt, const FixedText& current) {
  std::string text(prompt);
  text.append(cut_to_significant(current.view())).append(kPromptClose);
  run.work_text.assign(text);
  write_prompt(cut_to_significant(run.work_text.view()));
  const InputLine line = read_input_line();
  if (line.name_length >= kNameLength) {
    show_message(kTextAlone, "Answer is too long: names are at most 79 bytes");
    report_reason("standard input: an answer of " + std::to_string(line.name_length) +
                  " bytes: a name is never cut");
    stop_with_text("1");
  }
  run.answer.assign(line.text);
}

void take_names(RunState& run) {
  std::int16_t status = 0;
  run.principal_base_name.assign("qv3");
  run.step_status = kStepFailed;
  run.argument_count = argument_count(run.context.arguments);
  if (run.argument_count >= 2) {
    argument_text(run.context.arguments, 1, run.answer, &status);
  } else {
    ask_for_base_name(run, kPrincipalPrompt, run.principal_base_name);
  }
  apply_base_name_rule(run.answer, run.principal_base_name);
  run.output_base_name = run.principal_base_name;
  if (run.argument_count >= 3) {
    argument_text(run.context.arguments, 2, run.answer, &status);
  } else {
    ask_for_base_name(run, kOutputPrompt, run.output_base_name);
  }
  apply_base_name_rule(run.answer, run.output_base_name);
}

void announce(RunState& run) {
  run.work_text.assign(kProgramName);
  show_message(kBanner, run.work_text.view());
  show_message(kPrincipalFiles, run.principal_base_name.view());
  show_message(kOutputFiles, run.output_base_name.view());
  show_fixed_message(kWorking);
}

void end_of_run(RunState& run) {
  if (run.b01_scratch) close_record_file(kApplicationsScratch, Disposition::remove);
  if (run.b02_scratch) close_record_file(kCommandsScratch, Disposition::remove);
  // An interrupt that arrived in the last steps still ends the run as interrupted.
  act_on_interrupt();
  if (run.step_status == kStepFailed) stop_with_text("1");
}

}  // namespace

void take_abort_path(RunState& run) {
  // The BEL goes out as it is: show_line would cut it away.
  write_line("\x07");
  show_fixed_message(kProgramAborted);
  run.step_status = kStepFailed;
}

void prompt_for_text(std::string_view prompt, FixedText& answer) {
  write_prompt(prompt);
  read_line(answer);
}

void run_program(const RunContext& context) {
  RunState run(context);
  take_names(run);
  announce(run);
  // Scratch files are deleted at the end: none may take the name of a file of either set.
  forget_reserved_file_names();
  for (const SetMember& member : kSetMembers) {
    const std::string_view extension = member.extension;
    reserve_file_name(set_file_name(run.principal_base_name.view(), extension));
    reserve_file_name(set_file_name(run.output_base_name.view(), extension));
  }
  // From the sets' locks on, every end of the process, an error stop in any layer included,
  // ends the run's work in one order, its locks last; a stop before leaves the files alone.
  const EndOfWork end(run.locks);
  Next next = Next::end_of_run;
  if (guard_file_sets(run)) {
    run.transaction = &begin_set_transaction();
    next = scratch_copies_and_applications(run);
  }
  if (next == Next::output_stage) next = output_stage(run);
  if (next == Next::abort) take_abort_path(run);
  end_of_run(run);
  end_process(0);
}

}  // namespace kitprune
