#include "set_plan.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "applications/application_records.h"
#include "base/text.h"
#include "console/console.h"
#include "console_capture.h"
#include "plan_folder.h"
#include "plan_space.h"
#include "platform/platform.h"
#include "records/channel_table.h"
#include "records/record_file.h"
#include "records/record_state.h"
#include "records/set_names.h"
#include "run/arguments.h"
#include "run/process_state.h"
#include "run/run_program.h"
#include "set_description.h"
#include "set_json.h"
#include "text_escape.h"
#include "transaction/commit_record.h"
#include "transaction/transaction.h"

namespace kitprune::kitset {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kMarker = "#1";
constexpr std::size_t kBlock = 1 << 18;
// Of what the run shows after its last question (its report, or the lines of its failure)
// this much is kept; the listings before its questions are not.
constexpr std::size_t kKeptOutput = 1 << 20;

// The moment the run asked for an answer: how many records its scratch copy of ".b01"
// held (one fewer after each removal).
struct Question {
  long long application_records = -1;
};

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

// The records of a file of the space, read in blocks, in either direction.
class Records {
 public:
  Records(PlanSpace& space, const PlanSpace::File* file, int length)
      : space_(space), file_(file), length_(static_cast<std::size_t>(length)) {}
  std::uint64_t whole() const { return PlanSpace::size_of(file_) / length_; }
  // Record k (from 1) as a view valid until the next call.
  std::string_view at(std::uint64_t k) {
    const std::uint64_t per_block = kBlock / length_;
    const std::uint64_t first = (k - 1) / per_block * per_block + 1;
    if (first != first_ || block_.empty()) {
      const std::uint64_t n = std::min(per_block, whole() - (first - 1));
      block_.resize(static_cast<std::size_t>(n * length_));
      error_ = space_.read_file(file_, (first - 1) * length_, block_.data(), block_.size());
      first_ = first;
    }
    if (error_ != 0) return std::string_view();
    return std::string_view(block_).substr(static_cast<std::size_t>(k - first_) * length_, length_);
  }
  int error() const { return error_; }

 private:
  PlanSpace& space_;
  const PlanSpace::File* file_;
  std::size_t length_;
  std::string block_;
  std::uint64_t first_ = 0;
  int error_ = 0;
};

// The records of `before` that are not in `after`, which kitprune leaves as `before` less
// some records in order; records from `first` on (from 1). Matched from the end, so that
// of equal records the first is the one taken, as kitprune takes the first that matches.
std::vector<std::uint64_t> removed_records(Records& before, Records& after, std::uint64_t first) {
  std::vector<std::uint64_t> removed;
  std::uint64_t j = after.whole();
  for (std::uint64_t i = before.whole(); i >= first && i > 0; --i) {
    if (j >= first && j > 0 && after.at(j) == before.at(i)) {
      --j;
    } else {
      removed.push_back(i);
    }
  }
  std::reverse(removed.begin(), removed.end());
  return removed;
}

bool same_bytes(PlanSpace& space, const PlanSpace::File* a, const PlanSpace::File* b) {
  if (PlanSpace::size_of(a) != PlanSpace::size_of(b)) return false;
  std::string x(kBlock, ' '), y(kBlock, ' ');
  const std::uint64_t size = PlanSpace::size_of(a);
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
    if (space.read_file(a, at, x.data(), n) != 0 || space.read_file(b, at, y.data(), n) != 0 ||
        x.compare(0, n, y, 0, n) != 0) {
      return false;
    }
  }
  return true;
}

// Whether the set at the names is as it was: the files that kitprune reads record by record
// with the same bytes, the two it only copies the same files.
bool set_unchanged(PlanSpace& space, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (space.untouched(names[i])) continue;
    const PlanSpace::File* before = space.placed_at(names[i]);
    const PlanSpace::File* after = space.file_at(names[i]);
    if ((before == nullptr) != (after == nullptr)) return false;
    if (i == kB04 || i == kB06) {
      if (before != after || PlanSpace::size_of(before) != PlanSpace::size_of(after)) return false;
    } else if (!same_bytes(space, before, after)) {
      return false;
    }
  }
  return true;
}

// The last data record of a counted file: the record count, as far as the file holds
// records (all whole records when it does not decode).
std::uint64_t last_data_record(Records& file) {
  const std::uint64_t whole = file.whole();
  if (whole == 0) return 0;
  const NumberField count = number_field(file.at(1), 1);
  if (!count.value) return whole;
  return static_cast<std::uint64_t>(
      std::clamp<long long>(*count.value, 1, static_cast<long long>(whole)));
}

// Reads what the run did off the files it left; 0, or the errno value of a read that failed.
int read_results(PlanSpace& space, const std::vector<std::string>& names, Plan* plan) {
  plan->unchanged = set_unchanged(space, names);
  plan->writes = plan->run_status == 0 && !plan->unchanged;
  Records index(space, space.file_at(names[kB05]), kB05Length);
  const std::uint64_t entries = last_data_record(index);
  plan->index_entries = entries >= 2 ? static_cast<long long>(entries - 1) : 0;

  Records apps_before(space, space.placed_at(names[kB01]), kB01Length);
  Records apps_after(space, space.file_at(names[kB01]), kB01Length);
  // Every application record that went is an application the run removed: one behind the
  // application run joins it once the applications before it are gone, and the run then
  // lists and removes it like any other.
  for (const std::uint64_t k : removed_records(apps_before, apps_after, 1)) {
    const std::string_view r = apps_before.at(k);
    if (!r.starts_with(kMarker)) {
      plan->dropped.push_back({"b01", k, "not-application"});
      continue;
    }
    plan->applications.push_back({k, number_field(r, 3), std::string(columns(r, 7, 20))});
  }
  Records commands_before(space, space.placed_at(names[kB02]), kB02Length);
  Records commands_after(space, space.file_at(names[kB02]), kB02Length);
  const std::uint64_t last = last_data_record(commands_before);
  for (const std::uint64_t k : removed_records(commands_before, commands_after, 2)) {
    if (k > last) {
      plan->dropped.push_back({"b02", k, "behind-count"});
      continue;
    }
    const std::string_view r = commands_before.at(k);
    plan->commands.push_back(
        {k, std::string(columns(r, 1, 15)), number_field(r, 97), number_field(r, 105)});
  }
  for (const Records* r : {&index, &apps_before, &apps_after, &commands_before, &commands_after}) {
    if (r->error() != 0) return r->error();
  }
  return 0;
}

std::vector<std::string> split_lines(std::string_view text, std::string_view end_of_line) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find(end_of_line);
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + end_of_line.size());
  }
  return lines;
}

// What the run showed after it read its last answer (or, when it asked nothing, after the
// announcement that it is working): the lines of its failure or of its report. The console
// keeps only what came after the last question.
std::vector<std::string> last_lines(const std::string& output,
                                    const std::vector<Question>& questions) {
  std::size_t from = 0;
  if (questions.empty()) {
    const std::string working =
        std::string(cut_to_significant(fixed_message_text(kWorking).view())) + "\r\n";
    const std::size_t at = output.find(working);
    if (at != std::string::npos) from = at + working.size();
  }
  return split_lines(std::string_view(output).substr(from), kLineEnd);
}

void read_answers(const std::vector<Question>& q, const std::vector<std::string>& names,
                  Plan* plan) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i >= q.size()) {
      plan->not_asked.push_back(names[i]);
    } else if (i + 1 < q.size()) {
      // Asked again: the scratch copy tells whether this answer removed a record.
      if (q[i + 1].application_records < q[i].application_records) {
        ++found;
      } else {
        plan->not_found.push_back(names[i]);
      }
    } else if (!plan->fails() && plan->applications.size() <= found) {
      // The run asked nothing more after this answer and removed no further application.
      plan->not_found.push_back(names[i]);
    }
  }
}

// How the plan reads the set: under its lock, as a reader takes it; opened all at once
// where no lock can be taken (a directory that cannot be written: pinned), or where no lock
// file stands (no run holds the set, and the plan makes none: snapshot); or not at all, as
// another run holds it.
enum class Reading { locked, pinned, snapshot, held };

// Whether the run would hold the set's lock where the plan took none: a lock file stands
// that only a run of root's takes over, or none stands and the run may make one (it may
// write the set's directory).
bool lock_file_could_be_made(const std::string& set_path) {
  FileInfo lock;
  if (directories().stat_path(lock_file_path(set_path), false, &lock) != 0) return false;
  if (lock.exists()) return true;
  const std::string part = directory_part(set_path);
  return directories().may_write(part.empty() ? "." : part) == 0;
}

// The set's lock, shared, as a reader takes it; tried again as a set read without its lock
// is opened again, since a replacement under way ends within some tenths of a second.
Reading lock_as_reader(const std::string& set_path, SetLocks& lock, std::vector<int>* holders,
                       std::string* trouble) {
  std::string reason;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) process_control().wait_milliseconds(10 << attempt);
    switch (lock_file_set(set_path, SetLockMode::looking, lock, &reason)) {
      case SetLockResult::held:
        return Reading::locked;
      case SetLockResult::not_taken:
        return lock_file_could_be_made(set_path) ? Reading::snapshot : Reading::pinned;
      case SetLockResult::in_use:
        break;
    }
    // A lock file that no run may trust stays so: no try changes that.
    if (reason.find(": another run holds the set") == std::string::npos) {
      *trouble = reason;
      return Reading::held;
    }
  }
  // Who holds it, for the refusal the run gives.
  int fd = -1;
  if (file_system().open_no_follow(lock_file_path(set_path), &fd) == 0) {
    file_locks().lock_holders(fd, holders);
    file_system().close(fd);
  }
  return Reading::held;
}

// Opens one file for reading and places it in the space at `name`: nothing is placed for a
// file that is not there, or is no regular file (kitprune takes that for missing as well).
bool place_file(const std::string& from, const std::string& name, bool follow, PlanSpace* space,
                std::vector<int>* opened, std::string* trouble) {
  FileInfo info;
  if (const int e = directories().stat_path(from, follow, &info); e != 0) {
    *trouble = from + ": " + error_text(e);
    return false;
  }
  if (!info.regular()) return true;
  int fd = -1;
  const int e = follow ? file_system().open_existing(from, false, &fd)
                       : file_system().open_no_follow(from, &fd);
  if (e != 0) {
    *trouble = from + ": " + error_text(e);
    return false;
  }
  opened->push_back(fd);
  // What the descriptor shows: the name may have changed in between.
  if (const int error = file_system().stat_open(fd, &info); error != 0) {
    *trouble = from + ": " + error_text(error);
    return false;
  }
  if (info.regular()) space->place(name, fd, info);
  return true;
}

// The files of the set where they stand (`sources`; "" for a member that is missing),
// placed in the space under the names the run uses: opened one by one under the lock, or
// taken from the set opened all at once (pinned under `keys`).
bool place_set(const std::vector<std::string>& sources, const std::vector<std::string>& keys,
               const std::vector<std::string>& names, Reading reading, PlanSpace* space,
               std::vector<int>* opened, std::string* trouble) {
  for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
    if (reading == Reading::locked) {
      if (sources[i].empty()) continue;
      if (!place_file(sources[i], names[i], true, space, opened, trouble)) return false;
      continue;
    }
    PinnedFile pinned;
    if (!take_pinned_file(keys[i], &pinned)) continue;
    if (pinned.error != 0) {
      *trouble = keys[i] + ": " + error_text(pinned.error);
      return false;
    }
    if (pinned.fd < 0) continue;
    opened->push_back(pinned.fd);
    space->place(names[i], pinned.fd, pinned.info);
  }
  return true;
}

// Where a record of an unfinished replacement stands, the hidden files of the set (the
// record, staging and set-aside files) are placed too, as they are, so that the run's own
// recovery meets in the space what the next real run meets. *standing: whether one stands.
bool place_earlier_work(const std::string& set_path, PlanSpace* space, std::vector<int>* opened,
                        bool* standing, std::string* trouble) {
  const std::string record = commit_record_path(set_path);
  FileInfo info;
  if (const int e = directories().stat_path(record, false, &info); e != 0) {
    // Named by the set, as every refusal of a set that cannot be read is.
    *trouble = set_path + ": " + error_text(e) + ": looking for the record of an earlier run";
    return false;
  }
  *standing = info.exists();
  if (!*standing) return true;
  if (!info.regular()) {
    // The run refuses it; the space has no other kind of file to show it with.
    *trouble = record + ": the record of a replacement is no regular file";
    return false;
  }
  int error = 0;
  const std::vector<std::string> hidden = hidden_files_of(set_path, &error);
  if (error != 0) {
    *trouble = set_path + ": " + error_text(error) + ": looking for the files of an earlier run";
    return false;
  }
  for (const std::string& path : hidden) {
    if (!place_file(path, last_part(path), false, space, opened, trouble)) return false;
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

// The set as the next run finds it, and how it was taken for reading.
struct OpenedSet {
  ResolvedSet resolved;
  std::vector<std::string> sources;  // where each member stands ("" for one that is missing)
  std::vector<int> holders;          // with Reading::held: who holds the lock
  Reading reading = Reading::locked;
  bool record_left = false;  // pinned beside a record of an unfinished replacement
  SetLocks lock;             // with Reading::locked: the plan's own lock of the set
};

// The set as the next run finds it: the lock taken as a reader takes it, and held until
// the files have been read for the last time.
bool open_for_plan(const std::string& base, const std::string& run_base, OpenedSet* set,
                   std::string* trouble) {
  FileInfo record_info;
  // A set of links is the set they lead to, as for kitprune.
  set->resolved = resolve_set(base);
  const ResolvedSet& resolved = set->resolved;
  if (resolved.refused_member >= 0) {
    *trouble = resolved.reason;
    return false;
  }
  const std::string& set_path = resolved.set_path;
  if (resolved.through_links && last_part(set_path) != run_base &&
      directories().stat_path(commit_record_path(set_path), false, &record_info) == 0 &&
      record_info.exists()) {
    *trouble = set_path +
               ": a replacement of the set is unfinished, and a plan under another base name "
               "cannot follow it (kitset recover " +
               set_path + " completes it)";
    return false;
  }
  set->sources = resolved.through_links ? resolved.paths : resolved.names;
  set->reading = lock_as_reader(set_path, set->lock, &set->holders, trouble);
  if (set->reading == Reading::held && !trouble->empty()) return false;
  if (set->reading != Reading::pinned && set->reading != Reading::snapshot) return true;
  switch (pin_file_set(set_path, set->sources, resolved.names)) {
    case PinResult::pinned:
      break;
    case PinResult::record_left:
      set->record_left = true;
      // No run holds the set, and a dead run's record stands: its files are read one by one,
      // as the run that completes it reads them under its lock.
      if (set->reading == Reading::snapshot) set->reading = Reading::locked;
      break;
    case PinResult::changing:
      *trouble = set_path +
                 ": the set kept changing while it was opened (another process is replacing "
                 "it); try again";
      return false;
  }
  return true;
}

// What the space holds before the run: the set's files, and the hidden files of an earlier
// run where it left its record; or, with the lock held by another, only that lock.
bool fill_space(const OpenedSet& set, const std::vector<std::string>& run_names, PlanSpace* space,
                std::vector<int>* opened, bool* earlier_work, std::string* trouble) {
  if (set.reading == Reading::held) {
    // Nothing of the set is opened: the run meets the lock, as the real run would.
    space->hold_locks(set.holders);
    return true;
  }
  // A set that cannot be locked is read as the run reads it: opened all at once, and held
  // open by the run itself while it removes.
  if (set.reading == Reading::pinned) space->refuse_locks();
  if (!place_set(set.sources, set.resolved.names, run_names, set.reading, space, opened, trouble)) {
    return false;
  }
  if (set.reading == Reading::locked || set.reading == Reading::snapshot || set.record_left) {
    return place_earlier_work(set.resolved.set_path, space, opened, earlier_work, trouble);
  }
  return true;
}

// At its first question the run has done its recovery and read the set: the files it
// found are the set it removes from. Each question is kept with the applications listed.
void on_question(PlanSpace* live, bool earlier_work, const std::string& record_name,
                 const std::vector<std::string>& run_names, std::vector<Question>* questions,
                 Plan* plan) {
  const RecordFile* f = channel_file(kApplicationsScratch);
  if (questions->empty() && live != nullptr && earlier_work &&
      live->file_at(record_name) == nullptr) {
    for (const std::string& name : run_names) {
      if (live->file_at(name) != live->placed_at(name)) plan->completes_earlier = true;
    }
    live->settle(run_names);
  }
  questions->push_back({f == nullptr ? -1 : static_cast<long long>(f->size / f->length)});
}

// kitprune's run in the space, and the set read again from it: *made once the run ended.
void run_in_space(PlanSpace& space, const Platform& in_space, const Platform& real,
                  const std::string& base, const std::string& run_base,
                  const std::vector<std::string>& run_names,
                  const std::vector<std::string>& command_line_names, Plan* plan, bool* made,
                  std::string* trouble) {
  PlatformScope scope(in_space);
  try {
    reset_process_state();
    std::vector<const char*> argv = {"kitprune", run_base.c_str(), run_base.c_str()};
    for (const std::string& name : command_line_names) argv.push_back(name.c_str());
    store_arguments(static_cast<int>(argv.size()), argv.data());
    // The run's reasons are shown as the run would give them.
    name_the_program("kitprune");
    try {
      run_program();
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

// Where the run reads the set as a prompted run would and lists an application before
// the first name: a ".b01" of whole records, one of them with the marker. Only then does
// the command-line run take each name where the prompted one would ask for it.
bool lists_before_the_first_name(PlanSpace& space, const std::string& b01) {
  const PlanSpace::File* file = space.placed_at(b01);
  if (file == nullptr || PlanSpace::size_of(file) % kB01Length != 0) return false;
  Records records(space, file, kB01Length);
  for (std::uint64_t k = 1; k <= records.whole(); ++k) {
    if (records.at(k).starts_with(kMarker)) return records.error() == 0;
    if (records.error() != 0) return false;
  }
  return false;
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
    if (const RecordFile* f = channel_file(kApplicationsScratch); f != nullptr) {
      w.application_records = static_cast<long long>(f->size / f->length);
    }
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
// names for its command line (none: the run is prompted, and `on_answer` sees each question).
std::vector<std::string> names_for_the_run(CapturedConsole& console, PlanSpace& space,
                                           const std::vector<std::string>& names, bool earlier_work,
                                           const std::string& b01, std::vector<Watch>* watches,
                                           std::function<void()> on_answer) {
  console.keep_since_answer(kKeptOutput);
  if (names_fit_command_line(names) && !earlier_work && lists_before_the_first_name(space, b01)) {
    console.answer_with(std::string());
    watch_command_line_names(watch_names(console, watches));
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
  if (!folder.make(trouble)) return false;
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
  bool earlier_work = false;
  const std::string record_name = last_part(commit_record_path(set.resolved.set_path));
  console.keep_errors();
  console.end_by_exception();
  std::vector<int> opened;
  bool made = false;
  std::vector<std::string> command_line_names;
  std::vector<Watch> watches;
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
          [&] { on_question(live, earlier_work, record_name, run_names, &questions, plan); });
      run_in_space(space, in_space, real, base, run_base, run_names, command_line_names, plan,
                   &made, trouble);
      watch_command_line_names({});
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

std::vector<std::string> plan_lines(const Plan& plan) {
  std::vector<std::string> lines;
  if (plan.completes_earlier) lines.emplace_back("completes earlier-replacement");
  for (const PlannedApplication& a : plan.applications) {
    lines.push_back("app record=" + std::to_string(a.record) + " number=" + number_text(a.number) +
                    " name=" + quoted(a.name));
  }
  for (const PlannedCommand& c : plan.commands) {
    lines.push_back("cmd record=" + std::to_string(c.record) + " name=" + quoted(c.name) +
                    " kind=" + number_text(c.kind) + " app=" + number_text(c.application));
  }
  for (const PlannedDrop& d : plan.dropped) {
    lines.push_back("drops " + d.file + " record=" + std::to_string(d.record) + " why=" + d.why);
  }
  // An answer is shown as it was given, blanks and all: a blank answer is no empty one.
  for (const std::string& name : plan.not_found) {
    lines.push_back("not-found name=" + quoted_bytes(name));
  }
  for (const std::string& name : plan.not_asked) {
    lines.push_back("not-asked name=" + quoted_bytes(name));
  }
  for (const std::string& line : plan.failure) lines.push_back("run-fails " + quoted(line));
  lines.push_back(std::string("writes ") + (plan.writes ? "yes" : "no"));
  if (!plan.writes)
    lines.push_back(std::string("leaves ") + (plan.unchanged ? "unchanged" : "changed"));
  lines.push_back("index entries=" + std::to_string(plan.index_entries));
  for (const std::string& line : plan.report) lines.push_back("report " + quoted(line));
  return lines;
}

std::string plan_json(const Plan& plan) {
  const auto array = [](const auto& items, const auto& write) {
    std::string out = "[";
    for (const auto& item : items) {
      if (out.size() > 1) out.push_back(',');
      write(&out, item);
    }
    return out + "]";
  };
  const auto bytes = [](std::string* out, const std::string& s) { append_json_string(out, s); };
  // The members apart, as one reads them.
  std::string out = "{\"applications\":";
  out += array(plan.applications, [](std::string* o, const PlannedApplication& a) {
    JsonObject(o)
        .integer("record", static_cast<long long>(a.record))
        .number("number", a.number)
        .text("name", a.name)
        .close();
  });
  out += ", \"commands\":";
  out += array(plan.commands, [](std::string* o, const PlannedCommand& c) {
    JsonObject(o)
        .integer("record", static_cast<long long>(c.record))
        .text("name", c.name)
        .number("kind", c.kind)
        .number("app", c.application)
        .close();
  });
  out += ", \"not_found\":" + array(plan.not_found, bytes);
  out += ", \"writes\":" + std::string(plan.writes ? "true" : "false");
  out += ", \"index_entries\":" + std::to_string(plan.index_entries);
  out += ", \"ambiguous_report\":" + array(plan.report, bytes);
  out += ", \"not_asked\":" + array(plan.not_asked, bytes);
  out += ", \"dropped\":";
  out += array(plan.dropped, [](std::string* o, const PlannedDrop& d) {
    JsonObject(o)
        .string("file", d.file)
        .integer("record", static_cast<long long>(d.record))
        .string("why", d.why)
        .close();
  });
  out += ", \"failure\":" + array(plan.failure, bytes);
  out += ", \"ambiguous\":" + ambiguous_pairs_json(plan.report);
  out += ", \"completes_earlier_replacement\":" +
         std::string(plan.completes_earlier ? "true" : "false");
  return out + "}";
}

}  // namespace kitprune::kitset
