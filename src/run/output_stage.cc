// The output binary files. Every file is written to a staging
// file beside its target and all of them are moved into place only when the last one is
// complete, so a failure leaves the output set (in place: the user's only copy) as it was.
#include <span>
#include <string>
#include <vector>

#include "console/console.h"
#include "expressions/index_stage.h"
#include "platform/platform.h"
#include "records/record_file.h"
#include "run/arguments.h"
#include "run/output_commit.h"
#include "run/run_program.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

// Copies one file of the set from the principal to the output base name.
bool copy_set_file(RunState& run, const SetMember& file) {
  if (!open_set_file(run.principal_base_name.view(), file.extension, kPrincipalChannel,
                     file.record_length, Opening::existing)) {
    return false;
  }
  if (!open_staged_set_file(*run.transaction, run.output_base_name.view(), file.extension,
                            kOutputChannel, file.record_length)) {
    return false;
  }
  run.step_status = copy_record_file(kPrincipalChannel, kOutputChannel);
  close_record_file(kPrincipalChannel);
  close_record_file(kOutputChannel);
  return run.step_status == kStepDone;
}

// Writes one output file from a scratch copy: where the last removal wrote it as the staged
// file, it is handed over as it is; a scratch file of the current directory is copied into a
// new one (never moved into the set: another process may have had that name or file).
bool write_from_scratch(RunState& run, const char* extension, int scratch, int record_length,
                        bool* scratch_open) {
  switch (stage_scratch_copy(*run.transaction, scratch, run.output_base_name.view(), extension)) {
    case StageResult::staged:
      *scratch_open = false;
      return true;
    case StageResult::refused:
      return false;
    case StageResult::not_here:
      break;
  }
  if (!open_staged_set_file(*run.transaction, run.output_base_name.view(), extension,
                            kOutputChannel, record_length)) {
    return false;
  }
  run.step_status = copy_record_file(scratch, kOutputChannel);
  close_record_file(kOutputChannel);
  return run.step_status == kStepDone;
}

// The two base names name the same files: the same text, or each file of the one set is
// the file of the other (one directory reached by two paths, or linked files). A set that
// only shares its ".b01" is not the same set: its other files must still be written.
bool same_file_set(const RunState& run) {
  if (texts_equal(run.principal_base_name.view(), run.output_base_name.view())) return true;
  for (const SetMember& member : kSetMembers) {
    FileInfo a, b;
    const std::string principal = set_file_path(run.principal_base_name.view(), member.extension);
    const std::string output = set_file_path(run.output_base_name.view(), member.extension);
    if (directories().stat_path(principal, true, &a) != 0 ||
        directories().stat_path(output, true, &b) != 0)
      return false;
    if (a.exists() != b.exists()) return false;
    if (a.exists() && !a.same_file_as(b)) return false;
    if (!a.exists() && member.extension == "b01") return false;
  }
  return true;
}

bool rebuild_index(RunState& run) {
  const std::string_view output = run.output_base_name.view();
  // The new ".b02" (and into a new base the new ".b03") are read where they are staged.
  SetTransaction& transaction = *run.transaction;
  if (!open_set_file_staged_or_not(transaction, output, "b02", kPrincipalChannel, kB02Length) ||
      !open_set_file_staged_or_not(transaction, output, "b03", kOutputChannel, kB03Length) ||
      !open_staged_set_file(transaction, output, "b05", kIndexChannel, kB05Length)) {
    return false;
  }
  run.step_status = rebuild_expression_index(kIndexChannel, kPrincipalChannel, kOutputChannel);
  close_record_file(kPrincipalChannel);
  close_record_file(kOutputChannel);
  close_record_file(kIndexChannel);
  return run.step_status == kStepDone;
}

// The words the kept generation's description gives this run: the program's name and the
// words of its command line; for a prompted run, the words of the same run from the command
// line (the two base names and the applications it removed).
void name_the_run(const RunState& run) {
  std::vector<std::string> words;
  for (int i = 0; i < argument_count(run.context.arguments); ++i) {
    char word[80];
    std::int16_t status = 0;
    fetch_argument(run.context.arguments, static_cast<std::int16_t>(i), word, &status);
    if (status != 0) break;
    words.push_back(i == 0 ? last_part(word) : std::string(word));
  }
  if (words.empty()) words.push_back("kitprune");
  if (run.prompting) {
    words.resize(1);
    words.emplace_back(cut_to_significant(run.principal_base_name.view()));
    words.emplace_back(cut_to_significant(run.output_base_name.view()));
    words.insert(words.end(), run.removed_names.begin(), run.removed_names.end());
  }
  set_run_words(std::move(words));
}

// The most this commit writes: the files it makes, each a block more for what the file
// system rounds up, with a rebuilt index of one entry for each command and menu. In place
// only ".b01", ".b02" and ".b05" are written; into another base all six.
std::uint64_t new_files_bound(const RunState& run, bool in_place) {
  std::uint64_t bound = 0;
  for (std::size_t i = 0; i < kSetMembers.size(); ++i) {
    const SetMember& member = kSetMembers[i];
    const std::string_view extension = member.extension;
    if (in_place && extension != "b01" && extension != "b02" && extension != "b05") continue;
    // The look before the lock serves where nothing changed the names since.
    FileInfo info = i < run.principal_looks.size() ? run.principal_looks[i] : FileInfo();
    const std::string name = set_file_path(run.principal_base_name.view(), extension);
    if (run.principal_looks.empty() && directories().stat_path(name, true, &info) != 0) continue;
    if (!info.regular()) continue;
    bound += info.size + 4096;
    if (extension == "b02" || extension == "b03") {
      bound += info.size / static_cast<std::uint64_t>(member.record_length) *
               static_cast<std::uint64_t>(kB05Length);
    }
  }
  return bound + static_cast<std::uint64_t>(kB05Length) + 4096;
}

// A commit needs no more room than its new files beside the old ones: once the run knows it
// writes, a kept generation that stands in the way goes first (it would go with this commit
// anyway). A run that writes nothing never comes here.
void make_room(const RunState& run, bool in_place) {
  const std::string output = set_path_of(run.output_base_name.view());
  if (const std::string note = make_room_for(output, new_files_bound(run, in_place));
      !note.empty()) {
    report_reason(note);
  }
}

}  // namespace

Next output_stage(RunState& run) {
  const bool in_place = same_file_set(run);
  make_room(run, in_place);
  if (!write_from_scratch(run, "b01", kApplicationsScratch, kB01Length, &run.b01_scratch)) {
    return Next::abort;
  }
  if (!write_from_scratch(run, "b02", kCommandsScratch, kB02Length, &run.b02_scratch)) {
    return Next::abort;
  }
  if (!in_place) {
    // ".b03" to ".b06"; a rebuilt index takes the copy's place.
    for (const SetMember& file : std::span(kSetMembers).subspan(2)) {
      if (file.extension == "b05" && run.b02_changed) continue;
      if (!copy_set_file(run, file)) return Next::abort;
    }
  }
  if (run.b02_changed && !rebuild_index(run)) return Next::abort;
  name_the_run(run);
  commit_or_stop(*run.transaction, set_path_of(run.output_base_name.view()));
  run.step_status = kStepDone;
  return Next::end_of_run;
}

}  // namespace kitprune
