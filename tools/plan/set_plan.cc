#include "plan/set_plan.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "applications/application_records.h"
#include "base/text.h"
#include "console/console.h"
#include "output/console_capture.h"
#include "output/text_escape.h"
#include "plan/plan_reading.h"
#include "plan/plan_results.h"
#include "platform/platform.h"
#include "reading/set_description.h"
#include "reading/set_json.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "run/arguments.h"
#include "run/process_state.h"
#include "run/run_program.h"
#include "stand_ins/plan_folder.h"
#include "stand_ins/plan_space.h"
#include "transaction/transaction.h"

namespace kitprune::kitset {
namespace {

// Of what the run shows after its last question (its report, or the lines of its failure)
// this much is kept; the listings before its questions are not.
constexpr std::size_t kKeptOutput = 1 << 20;

// What a run that takes its names from the command line showed where a prompted run would
// have asked for the next name (run/run_program.h): the records of its scratch copy of
// ".b01", whether a listing would show an application, whether any record has the marker,
// and how much it had said on standard error.
struct Watch {
  long long application_records = -1;
  bool listed = false;
  bool marked = false;
  std::size_t errors_at = 0;
};

// Names the run takes from its command line exactly as it takes them as answers: at most
// the 7 its command line holds after the two base names, none blank (a blank answer ends
// the questions, a blank word does not), none with a control character (the command line
// ends a word there), none longer than a word of the command line.
bool names_fit_command_line(const std::vector<std::string>& names) {
  if (names.empty() || names.size() > static_cast<std::size_t>(kArgumentSlots - 3)) return false;
  for (const std::string& name : names) {
    if (name.size() >= static_cast<std::size_t>(kArgumentSlotSize)) return false;
    if (name.find_first_not_of(' ') == std::string::npos) return false;
    for (const char c : name) {
      if (static_cast<unsigned char>(c) < 32) return false;
    }
  }
  return true;
}

// A name kitprune takes as it stands from its command line: no directory part, no
// extension that it would drop, nothing that it cuts or skips.
bool kept_as_it_stands(std::string_view name) {
  if (name.empty() || name.size() >= kArgumentSlotSize) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte == 127 || c == '.' || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

std::string space_trouble(int error, const PlanFolder& folder) {
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
    return "no room for the plan's own files in " + folder.path() + ": " + error_text(error);
  }
  return folder.path() + ": " + error_text(error);
}

// The answers fit one line each, and the base name is one kitprune takes as it stands:
// *run_base, the base name without its folder.
bool plan_words_fit(const std::string& base, const std::vector<std::string>& names,
                    std::string* run_base, std::string* trouble) {
  for (const std::string& name : names) {
    if (name.find_first_of("\n\x1a") != std::string::npos) {
      *trouble = "a name with a line end or a Ctrl-Z cannot be one answer: " + quoted(name);
      return false;
    }
  }
  const std::size_t slash = base.rfind('/');
  *run_base = slash == std::string::npos ? base : base.substr(slash + 1);
  if (!kept_as_it_stands(*run_base)) {
    *trouble = quoted(*run_base) +
               ": not a base name that kitprune takes as it stands (no dot, blank or control "
               "character, at most 79 bytes)";
    return false;
  }
  return true;
}

// The run's input: each name on a line of its own, then the empty line that ends the answers.
std::string answers_input(const std::vector<std::string>& names) {
  std::string input;
  for (const std::string& name : names) input.append(name).push_back('\n');
  input.push_back('\n');
  return input;
}

// The whole records of the run's scratch copy of ".b01" as it stands, or -1 while none is
// open.
long long application_records() {
  std::uint64_t size = 0;
  if (!file_size_of(kApplicationsScratch, &size)) return -1;
  return static_cast<long long>(size /
                                static_cast<std::uint64_t>(record_length_of(kApplicationsScratch)));
}

// At its first question the run has done its recovery and read the set: the files it
// found are the set it removes from. Each question is kept with the applications listed.
void on_question(PlanSpace* live, bool earlier_work, const std::string& record_name,
                 const std::vector<std::string>& run_names, std::vector<Question>* questions,
                 Plan* plan) {
  if (questions->empty() && live != nullptr && earlier_work &&
      live->file_at(record_name) == nullptr) {
    for (const std::string& name : run_names) {
      if (live->file_at(name) != live->placed_at(name)) plan->completes_earlier = true;
    }
    live->settle(run_names);
  }
  questions->push_back({application_records()});
}

// kitprune's run in the space, and the set read again from it: *made once the run ended.
void run_in_space(PlanSpace& space, const Platform& in_space, const Platform& real,
                  const std::string& base, const std::string& run_base,
                  const std::vector<std::string>& run_names,
                  const std::vector<std::string>& command_line_names, std::function<void()> watcher,
                  Plan* plan, bool* made, std::string* trouble) {
  PlatformScope scope(in_space);
  try {
    reset_process_state();
    std::vector<const char*> argv = {"kitprune", run_base.c_str(), run_base.c_str()};
    for (const std::string& name : command_line_names) argv.push_back(name.c_str());
    RunContext context;
    store_arguments(context.arguments, static_cast<int>(argv.size()), argv.data());
    context.name_watcher = std::move(watcher);
    // The run's reasons are shown as the run would give them.
    name_the_program("kitprune");
    try {
      run_program(context);
    } catch (const ConsoleEnded& ended) {
      plan->run_status = ended.status;
    }
    name_the_program("kitset");
    reset_process_state();
    *made = true;
    if (real.process->pending_interrupt() == 0 && space.store_error() == 0) {
      if (const int e = read_results(space, run_names, plan); e != 0) {
        *trouble = base + ": " + error_text(e) + ": reading the set again";
        *made = false;
      }
    }
  } catch (const std::exception& e) {
    // Out of memory, say: the private folder still goes on the way out.
    name_the_program("kitset");
    reset_process_state();
    *trouble = std::string("the run could not be made: ") + e.what();
  }
}

// The run's last lines: its failure with the reasons, or the report of ambiguous expressions.
void take_run_lines(const CapturedConsole& console, const std::string& errors,
                    const std::vector<Question>& questions, Plan* plan) {
  const std::vector<std::string> lines = last_lines(console.output(), questions);
  if (plan->fails()) {
    plan->failure = lines;
    // The reasons on standard error, lines with LF ends.
    for (std::string& line : split_lines(errors, "\n")) {
      plan->failure.push_back(std::move(line));
    }
  } else {
    const std::string heading(cut_to_significant(fixed_message_text(kAmbiguousExpressions).view()));
    const auto at = std::find(lines.begin(), lines.end(), heading);
    if (at != lines.end()) plan->report.assign(at + 1, lines.end());
  }
}

// The questions a prompted run would have asked, from what the command-line run showed
// where it would have asked them; *errors loses the notes that the command-line run gives
// for a name it does not find, which a prompted run does not give. False where the two runs
// part (a listing that would show nothing while the command-line run still takes a name
// that it could not find unseen).
bool questions_from_watches(const std::vector<Watch>& watches,
                            const std::vector<std::string>& names, std::vector<Question>* questions,
                            std::string* errors) {
  for (std::size_t k = 0; k < watches.size(); ++k) {
    const Watch& w = watches[k];
    if (!w.listed) {
      // The prompted run asks no more: the command-line run's later names must find
      // nothing and say so only on standard error, as they do once no record is marked.
      if (k < names.size() && (k == 0 || w.marked)) return false;
      break;
    }
    questions->push_back({w.application_records});
  }
  for (std::size_t k = watches.size(); k-- > 1;) {
    if (k - 1 >= names.size() ||
        watches[k].application_records != watches[k - 1].application_records) {
      continue;
    }
    const std::string note = "kitprune: " + std::string(cut_to_significant(names[k - 1])) +
                             ": no application of that name\n";
    const std::size_t from = watches[k - 1].errors_at;
    const std::size_t to = watches[k].errors_at;
    if (to - from >= note.size() && errors->compare(to - note.size(), note.size(), note) == 0) {
      errors->erase(to - note.size(), note.size());
    }
  }
  return true;
}

// Watches the command-line run where a prompted run would ask (see Watch), and keeps only
// what the run shows from there on, as the console does at an answer.
std::function<void()> watch_names(CapturedConsole& console, std::vector<Watch>* watches) {
  return [&console, watches] {
    flush_console();
    console.keep_from_now();
    Watch w;
    w.application_records = application_records();
    int r = find_first_marked(kApplicationMarker, kApplicationsScratch);
    w.marked = r != 0;
    FixedText text(kApplicationTextLength);
    w.listed = read_next_marked(text, kApplicationsScratch, &r, kApplicationMarker);
    w.errors_at = console.errors().size();
    watches->push_back(w);
  };
}

// The names of the set's files under the base name the run is given.
std::vector<std::string> set_file_names(const std::string& run_base) {
  std::vector<std::string> names;
  for (std::string_view extension : kSetExtensions)
    names.push_back(set_file_name(run_base, extension));
  return names;
}

// After the run in the space: the set's files and the store closed, the pinned files and the
// plan's own lock let go.
void let_go_of_the_set(const Platform& real, const std::vector<int>& opened, int store,
                       SetLocks& plan_lock) {
  for (const int fd : opened) real.file_system->close(fd);
  real.file_system->close(store);
  release_pinned_files();
  plan_lock.release();
}

// How the run takes the names. A prompted run lists every application before each answer:
// where the names fit the command line, the run that takes them from there makes the same
// removals without the listings, and is watched where the prompted one would ask. Gives the
// names for its command line (none: the run is prompted, and `on_answer` sees each question),
// and the watcher of the names in *watcher.
std::vector<std::string> names_for_the_run(CapturedConsole& console, PlanSpace& space,
                                           const std::vector<std::string>& names, bool earlier_work,
                                           const std::string& b01, std::vector<Watch>* watches,
                                           std::function<void()> on_answer,
                                           std::function<void()>* watcher) {
  console.keep_since_answer(kKeptOutput);
  if (names_fit_command_line(names) && !earlier_work && lists_before_the_first_name(space, b01)) {
    console.answer_with(std::string());
    *watcher = watch_names(console, watches);
    return names;
  }
  console.answer_with(answers_input(names), std::move(on_answer));
  return {};
}

// What the run made of each name, and the lines it showed last.
bool answers_of_the_run(const CapturedConsole& console, const std::string& base,
                        const std::vector<std::string>& names,
                        const std::vector<std::string>& command_line_names,
                        const std::vector<Watch>& watches, std::vector<Question>* questions,
                        Plan* plan, std::string* trouble) {
  std::string errors = console.errors();
  if (!command_line_names.empty() &&
      !questions_from_watches(watches, command_line_names, questions, &errors)) {
    *trouble = base + ": the set could not be read as a prompted run reads it";
    return false;
  }
  read_answers(*questions, names, plan);
  take_run_lines(console, errors, *questions, plan);
  return true;
}

// Whether the run may write the set is judged where the set stands, not in the space.
void judge_writes_where_the_set_stands(const std::string& base, Directories* real,
                                       PlanSpace* space) {
  std::string directory = directory_part(set_path_of(base));
  if (directory.size() > 1) directory.pop_back();
  space->judge_writes_by(real, directory.empty() ? "." : directory);
}

}  // namespace

bool plan_run(const std::string& base, const std::vector<std::string>& names, Plan* plan,
              std::string* trouble) {
  std::string run_base;
  if (!plan_words_fit(base, names, &run_base, trouble)) return false;
  PlanFolder folder;
  if (const Status made = folder.make(); !made.ok()) {
    *trouble = made.message();
    return false;
  }
  const Platform real = platform();
  int store = -1;
  if (const int e = folder.create_file("data", &store); e != 0) {
    *trouble = space_trouble(e, folder);
    return false;
  }
  const std::vector<std::string> run_names = set_file_names(run_base);
  OpenedSet set;
  if (!open_for_plan(base, run_base, &set, trouble)) return false;
  CapturedConsole console(real);
  std::vector<Question> questions;
  PlanSpace* live = nullptr;
  bool earlier_work = false, made = false;
  const std::string record_name = last_part(commit_record_path(set.resolved.set_path));
  console.keep_errors();
  console.end_by_exception();
  std::vector<int> opened;
  std::vector<std::string> command_line_names;
  std::vector<Watch> watches;
  std::function<void()> watcher;
  {
    // The run sees the space's files, the captured console, and its own scratch names.
    Platform in_space = console.pieces();
    PlanSpace space(in_space.file_system, store, folder.path(), folder.owner(), folder.group());
    PlanEnvironment environment(in_space.process);
    space.stand_in(&in_space);
    judge_writes_where_the_set_stands(base, real.directories, &space);
    in_space.process = &environment;
    live = &space;
    if (fill_space(set, run_names, &space, &opened, &earlier_work, trouble)) {
      command_line_names = names_for_the_run(
          console, space, names, earlier_work, run_names[kB01], &watches,
          [&] { on_question(live, earlier_work, record_name, run_names, &questions, plan); },
          &watcher);
      run_in_space(space, in_space, real, base, run_base, run_names, command_line_names,
                   std::move(watcher), plan, &made, trouble);
    }
    if (made && space.store_error() != 0) {
      *trouble = space_trouble(space.store_error(), folder);
      made = false;
    }
  }
  live = nullptr;
  let_go_of_the_set(real, opened, store, set.lock);
  if (const int signal_number = real.process->pending_interrupt(); signal_number != 0) {
    *trouble = std::string("interrupted by ") + signal_name(signal_number);
    return false;
  }
  if (!made) return false;
  return answers_of_the_run(console, base, names, command_line_names, watches, &questions, plan,
                            trouble);
}

}  // namespace kitprune::kitset
