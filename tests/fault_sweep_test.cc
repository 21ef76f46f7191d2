// Every file-system call of a whole run, made to fail or interrupted in turn. Whatever
// happens, the principal and the output set must afterwards be exactly as before the run or
// exactly as a clean run leaves them, no scratch or staging file may stay behind, and the run
// must say that it failed unless it really completed.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

// Each process of a sanitized build is several times slower. There the calls before the
// output stage are swept with this stride (but for the renamings of the temporary copies);
// the calls of the output stage (which writes the sets) are always swept one by one.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kEarlyStride = 3;
#else
constexpr int kEarlyStride = 1;
#endif

// Failures shown one by one per case; the rest are only counted.
constexpr int kShownFailures = 40;

// Three applications; the commands of kinds 25 and 26 of EDITOR (7) go with it, its other
// commands and those of the others stay. Enough commands for the ".b02" file to span three
// blocks of the record layer, so that a file is written by more than one call, and for the
// pruned one to stay over a block, so that the kernel copies it too.
std::string sweep_description() {
  std::string d =
      "app 3 SHELL Shell tools\n"
      "app 7 EDITOR The editor\n"
      "app 9 VIEWER The viewer\n";
  // Applications behind the removed one that fill more than a block: a removal moves them
  // inside the kernel, from the principal ".b01" that the scratch copy reads.
  for (int i = 0; i < 220; ++i)
    d += "app " + std::to_string(100 + i) + " A" + std::to_string(i) + "\n";
  d += "cmd SAVE 1\n"
       "cmd SAVEAS 1\n";
  static const char* const kPatterns[] = {"25 7", "26 7", "1 7", "25 9", "1"};
  for (int i = 0; i < 140; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "cmd C%03d %s text=\"command %d\"\n", i, kPatterns[i % 5], i);
    d += line;
  }
  d += "menu FILE File\n"
       "menu EDITMENU Editing\n"
       "menu VIEW Viewing\n"
       "b06 sixth\n";
  // A ".b04" of more than one block: copied into a new base inside the kernel, and written
  // out early.
  for (int i = 0; i < 600; ++i) d += "b04 \"logic unit " + std::to_string(i) + "\"\n";
  return d;
}

struct SweepCase {
  const char* name;
  std::vector<std::string> words;
  std::string input;
  // What the file system cannot do, as KITPRUNE_REFUSE_OPERATION says it: every exchange
  // refused with EINVAL ("exchange"), no copies inside the kernel, no renaming that refuses
  // to replace ("copy_file_range:ENOSYS,rename_noreplace:EXDEV"). The run must still end as
  // the program ends where the file system can.
  std::string refused = std::string();
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

std::string joined(const std::vector<int>& numbers) {
  std::string text;
  for (int n : numbers) text += (text.empty() ? "" : ",") + std::to_string(n);
  return text;
}

// Not an errno: the process is killed just before the call.
constexpr int kKilled = -9;

struct Fault {
  std::vector<int> calls;  // 1-based numbers of the file-system calls that fail
  int error = 0;           // errno they fail with; 0: SIGINT arrives just before the call; kKilled
  std::string operation;   // what the (first) call is in the clean run

  std::string describe() const {
    const std::string what = error == 0         ? "SIGINT before"
                             : error == kKilled ? "SIGKILL before"
                                                : std::string(strerrorname_np(error)) + " at";
    return what + " call " + joined(calls) + " (" + operation + ")";
  }
};

// What the runner's count file says: the number of calls and one line per call.
struct Trace {
  int calls = -1;
  std::vector<std::string> log;
};

Trace read_trace(const std::string& path) {
  Trace trace;
  std::ifstream in(path);
  std::string line;
  if (std::getline(in, line) && line.rfind("calls ", 0) == 0)
    trace.calls = std::stoi(line.substr(6));
  while (std::getline(in, line)) trace.log.push_back(line);
  in.close();
  std::remove(path.c_str());
  return trace;
}

std::string operation_of(const std::string& log_line) {
  return log_line.substr(0, log_line.find(' '));
}

bool is_set_file(const std::string& name) {
  for (const char* base : {"qv3.b0", "out.b0"}) {
    if (name.size() == 7 && name.rfind(base, 0) == 0 && name[6] >= '1' && name[6] <= '6') {
      return true;
    }
  }
  return false;
}

std::map<std::string, std::string> set_part(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> part;
  for (const auto& [name, bytes] : files) {
    if (is_set_file(name)) part[name] = bytes;
  }
  return part;
}

// How the directory looks after a run, against the two states it may be in.
struct Look {
  bool before = false;
  bool after = false;
  std::vector<std::string> leftovers;  // scratch, staging or any other file
  std::string detail;                  // each set file: before, after, missing or other
};

Look look_at(const Outcome& outcome, const std::map<std::string, std::string>& before,
             const std::map<std::string, std::string>& after) {
  Look look;
  const auto sets = set_part(outcome.files);
  look.before = sets == before;
  look.after = sets == after;
  for (const auto& [name, bytes] : outcome.files) {
    if (!is_set_file(name)) look.leftovers.push_back(name);
  }
  for (const std::string& entry : outcome.other_entries) look.leftovers.push_back(entry + "/");
  std::set<std::string> names;
  for (const auto* files : {&sets, &before, &after}) {
    for (const auto& [name, bytes] : *files) names.insert(name);
  }
  for (const std::string& name : names) {
    const auto it = sets.find(name);
    const auto b = before.find(name);
    const auto a = after.find(name);
    std::string state = "other";
    if (it == sets.end()) {
      state = "missing";
    } else if (b != before.end() && b->second == it->second) {
      state = a != after.end() && a->second == it->second ? "same" : "before";
    } else if (a != after.end() && a->second == it->second) {
      state = "after";
    }
    look.detail += " " + name + "=" + state;
  }
  return look;
}

std::vector<std::string> lines_of(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find("\r\n", start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The last lines of the output, made readable.
std::string tail_of(const std::string& output) {
  const auto lines = lines_of(output);
  std::string tail;
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    for (char& c : line) {
      if (c == '\a') c = '!';
    }
    tail += " | " + line;
  }
  return tail;
}

// An answer read from a pipe is not echoed: what follows a prompt goes on its line.
std::string without_prompt(const std::string& line) {
  static const char* const kPrompts[] = {" Name without extension of principal binary files[",
                                         " Name without extension of output binary files:[",
                                         " Name of application you want remove (case sensitive):"};
  for (const char* prompt : kPrompts) {
    if (line.rfind(prompt, 0) != 0) continue;
    // A base-name prompt shows its default up to "]:".
    const std::size_t end = std::string_view(prompt).back() == '[' ? line.find("]:") : 0;
    return end == std::string::npos ? line : line.substr(end != 0 ? end + 2 : std::strlen(prompt));
  }
  return line;
}

// A failed run ends with the error stop's line, or with the line "1" of the failure stop (after
// the abort path's lines or a message of its own); an interrupt with the error stop KO-02.
bool ends_as_failure(const std::string& output, const Fault& fault) {
  const auto lines = lines_of(output);
  if (lines.empty()) return false;
  const std::string last = without_prompt(lines.back());
  if (fault.error == 0) return last == "*ERR* KO-02 interrupted by SIGINT";
  return last.rfind("*ERR* ", 0) == 0 || last == "1";
}

// The errors each call is made to fail with: EIO always, and the errors of a full disk or a
// file-size limit where the call can meet them.
std::vector<int> errors_for(const std::string& operation) {
  if (operation == "write_at") return {EIO, ENOSPC, EFBIG};
  if (operation == "create_new" || operation == "open_private" || operation == "sync") {
    return {EIO, ENOSPC};
  }
  // A copy inside the kernel meets what a write meets, or is refused between the files.
  if (operation == "copy_file_range") return {EIO, ENOSPC, EFBIG, EXDEV};
  // The name is taken by then, or is on another file system.
  if (operation == "rename_noreplace") return {EIO, EEXIST, EXDEV};
  return {EIO};
}

// What a clean run of a case does, against which every faulted run is judged.
struct Reference {
  std::map<std::string, std::string> before, after;  // the sets before and after the run
  std::string output;
  Trace trace;
  int output_stage = 0;  // the first call of the output stage
  int commit = 0;        // the creation of the commit record, after which interrupts are held
  int decided = 0;       // the first call after the record's contents were written
  int last_move = 0;     // the last rename or exchange
  // The first call of the end of the process, where leftovers at the scratch names are
  // looked for once the run's work is done; 0 when the clean run made none.
  int end_of_process = 0;
};

// Standard error holds the program's reason lines and nothing else (a sanitizer's report
// would be something else).
std::string foreign_errors(const std::string& errors) {
  std::size_t start = 0;
  while (start < errors.size()) {
    std::size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    if (errors.compare(start, 10, "kitprune: ") != 0) return errors.substr(start, end - start);
    start = end + 1;
  }
  return std::string();
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/fault-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    count_directory_ = pattern;
  }
  static void TearDownTestSuite() {
    std::error_code error;
    std::filesystem::remove_all(count_directory_, error);
  }

  std::string count_file() const { return count_directory_ + "/count"; }

  // With next_run, the next run on the sets is made in the same directory afterwards: it
  // completes what the faulted run may have left unfinished.
  Outcome run(const Fault* fault, Trace* trace, Outcome* next_run = nullptr) const {
    const SweepCase& c = GetParam();
    Invocation invocation;
    invocation.program = FAULT_RUNNER_BINARY;
    invocation.words = c.words;
    invocation.input = c.input;
    invocation.sets = {{"qv3", sweep_description()}};
    invocation.environment = {
        {"KITPRUNE_COUNT_FILE", count_file()},     {"KITPRUNE_FAIL_CALL", std::nullopt},
        {"KITPRUNE_FAIL_ERRNO", std::nullopt},     {"KITPRUNE_FAIL_OPERATION", std::nullopt},
        {"KITPRUNE_INTERRUPT_CALL", std::nullopt}, {"KITPRUNE_REFUSE_OPERATION", std::nullopt},
        {"KITPRUNE_KILL_CALL", std::nullopt}};
    for (const char* name : {"40", "41", "50", "51"}) invocation.environment[name] = std::nullopt;
    if (!c.refused.empty()) invocation.environment["KITPRUNE_REFUSE_OPERATION"] = c.refused;
    if (fault != nullptr && fault->error == kKilled) {
      invocation.environment["KITPRUNE_KILL_CALL"] = joined(fault->calls);
    } else if (fault != nullptr && fault->error != 0) {
      invocation.environment["KITPRUNE_FAIL_CALL"] = joined(fault->calls);
      invocation.environment["KITPRUNE_FAIL_ERRNO"] = std::to_string(fault->error);
    } else if (fault != nullptr) {
      invocation.environment["KITPRUNE_INTERRUPT_CALL"] = joined(fault->calls);
    }
    // A run that may leave work for the next one keeps its directory for that run.
    invocation.keep_directory = next_run != nullptr;
    std::remove(count_file().c_str());
    Outcome outcome = run_in_fresh_directory(invocation);
    *trace = read_trace(count_file());
    if (next_run != nullptr) {
      Invocation next;
      next.words = {c.words[0], c.words[1], "NO-SUCH-APPLICATION"};
      for (const char* name : {"40", "41", "50", "51"}) next.environment[name] = std::nullopt;
      *next_run = run_in_directory(next, outcome.directory);
      remove_run_directory(outcome.directory);
    }
    return outcome;
  }

  // The clean run, checked, and where its stages lie.
  void make_reference(Reference* r) {
    const SweepCase& c = GetParam();
    r->before = set_files("qv3", sweep_description());
    const Outcome outcome = run(nullptr, &r->trace);
    ASSERT_EQ(outcome.failure, "");
    ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
    ASSERT_EQ(outcome.errors, "") << "a clean run gives no reason";
    ASSERT_GT(r->trace.calls, 0) << "the runner wrote no count";
    ASSERT_EQ(r->trace.log.size(), static_cast<std::size_t>(r->trace.calls));
    r->after = set_part(outcome.files);
    r->output = outcome.output;
    ASSERT_NE(r->after, r->before) << "the clean run changed nothing";
    // Where nothing is refused, the calls that the file system might refuse are made, and
    // so swept: copies inside the kernel, where a file of the set is copied into a new base
    // its early writing out, and in a prompted run the temporary copies renamed to the
    // scratch copies' names (the last removal of a command line writes staging files).
    const bool copies_set_files = c.words[0] != c.words[1];
    const bool prompted = c.words.size() < 3;
    for (const char* operation : {"copy_file_range", "sync_file_range", "rename_noreplace"}) {
      if (!c.refused.empty()) break;
      if (std::string_view(operation) == "sync_file_range" && !copies_set_files) continue;
      if (std::string_view(operation) == "rename_noreplace" && !prompted) continue;
      EXPECT_TRUE(
          std::any_of(r->trace.log.begin(), r->trace.log.end(),
                      [&](const std::string& line) { return operation_of(line) == operation; }))
          << "no " << operation << " in the clean run";
    }
    const Look look = look_at(outcome, r->before, r->after);
    ASSERT_TRUE(look.leftovers.empty())
        << "the clean run left" << ::testing::PrintToString(look.leftovers);
    // The runner is the program itself: the shipped binary does the same, also where the
    // runner's file system refuses what the shipped program's does.
    {
      Invocation plain;
      plain.words = c.words;
      plain.input = c.input;
      plain.sets = {{"qv3", sweep_description()}};
      const Outcome shipped = run_in_fresh_directory(plain);
      EXPECT_EQ(shipped.status, 0);
      EXPECT_EQ(shipped.output, r->output);
      EXPECT_EQ(set_part(shipped.files), r->after);
    }
    // The output stage begins where the output ".b01" file is first looked at after the last
    // removal (whose temporary copies are FOR050 and FOR051; the end of the process looks at
    // those names again, after the moves); the commit after the last close before the first
    // move.
    const std::vector<std::string>& log = r->trace.log;
    const std::string output_b01 = c.words[1] + ".b01";
    int last_removal = 0;
    for (int i = 1; i <= r->trace.calls; ++i) {
      const std::string& line = log[static_cast<std::size_t>(i - 1)];
      if (line.find("FOR05") != std::string::npos && r->commit == 0) last_removal = i;
      const std::string operation = operation_of(line);
      if (operation == "rename" || operation == "exchange") r->last_move = i;
      if (operation == "create_new" && line.find(".kitprune-commit") != std::string::npos) {
        r->commit = i;
      }
    }
    for (int i = last_removal + 1; i <= r->trace.calls && r->output_stage == 0; ++i) {
      if (log[static_cast<std::size_t>(i - 1)] == "stat_path " + output_b01) r->output_stage = i;
    }
    r->decided = r->commit + 2;  // after the creation and the write of the record
    for (int i = r->last_move + 1; i <= r->trace.calls && r->end_of_process == 0; ++i) {
      if (log[static_cast<std::size_t>(i - 1)] == "stat_path FOR040") r->end_of_process = i;
    }
    ASSERT_GT(r->output_stage, 0) << "no output stage in the clean run";
    ASSERT_GT(r->commit, r->output_stage) << "no commit record in the clean run";
    ASSERT_EQ(operation_of(log[static_cast<std::size_t>(r->commit)]), "write_at");
    ASSERT_GT(r->last_move, r->output_stage) << "the clean run moved no file into place";
  }

  // What went wrong in one faulted run; empty when nothing did.
  // With `next_run_judges`, hidden files of the commit that the run could not remove are left
  // for the next run's check.
  static std::vector<std::string> problems_of(const Reference& r, const Fault& fault,
                                              const Outcome& outcome, const Trace& trace,
                                              bool next_run_judges) {
    std::vector<std::string> problems;
    const Look look = look_at(outcome, r.before, r.after);
    if (!outcome.failure.empty()) problems.push_back("harness: " + outcome.failure);
    if (outcome.timed_out) problems.push_back("timed out");
    if (const std::string foreign = foreign_errors(outcome.errors); !foreign.empty()) {
      problems.push_back("standard error: " + foreign);
    }
    if (outcome.signal != 0) {
      problems.push_back("ended by signal " + std::to_string(outcome.signal));
    }
    // Up to the first fault the run must make the clean run's calls.
    const std::size_t k = static_cast<std::size_t>(fault.calls.front());
    if (trace.log.size() < k ||
        !std::equal(r.trace.log.begin(), r.trace.log.begin() + k, trace.log.begin())) {
      problems.push_back("the run did not reach the same call " + std::to_string(k));
    }
    if (!look.before && !look.after) {
      problems.push_back("sets neither before nor after:" + look.detail);
    }
    // A run that completed may leave hidden files of its commit that it could not remove
    // (with a warning): the next run removes them.
    bool only_commit_files = outcome.status == 0 || next_run_judges;
    for (const std::string& name : look.leftovers) {
      only_commit_files = only_commit_files && name.rfind(".", 0) == 0 &&
                          name.find(".kitprune-") != std::string::npos;
    }
    if (!look.leftovers.empty() && !only_commit_files) {
      problems.push_back("left behind " + ::testing::PrintToString(look.leftovers));
    }
    // From the commit record on, an interrupt changes nothing: the run completes.
    const bool held = fault.error == 0 && fault.calls.front() >= r.commit;
    if (outcome.status == 255) {
      if (!ends_as_failure(outcome.output, fault)) problems.push_back("no failure lines");
      if (!look.before) problems.push_back("status 255 without the set as it was");
      if (held) problems.push_back("status 255 after an interrupt held in the commit");
    } else if (outcome.status == 0) {
      // An interrupt that arrives while the process ends, its work done, changes nothing.
      const bool ending = r.end_of_process > 0 && fault.calls.front() >= r.end_of_process;
      if (fault.error == 0 && !held && !ending) problems.push_back("status 0 after an interrupt");
      if (!look.after) problems.push_back("status 0 without the complete result");
      if (outcome.output != r.output) problems.push_back("status 0 with other output");
    } else if (outcome.failure.empty()) {
      problems.push_back("exit status " + std::to_string(outcome.status));
    }
    return problems;
  }

  // After a run that may have died or failed twice in its commit, the next run on the sets:
  // it must leave them wholly as before or wholly as after (`must_be`, when given), and
  // nothing of either run behind.
  static std::vector<std::string> problems_after_next_run(const Reference& r, const Outcome& next,
                                                          const bool* must_be_after) {
    std::vector<std::string> problems;
    const Look look = look_at(next, r.before, r.after);
    if (!next.failure.empty()) problems.push_back("next run: harness: " + next.failure);
    if (next.status != 0) {
      problems.push_back("next run: status " + std::to_string(next.status) + ":" +
                         tail_of(next.output) + " " + next.errors.substr(0, 200));
    }
    if (const std::string foreign = foreign_errors(next.errors); !foreign.empty()) {
      problems.push_back("next run: standard error: " + foreign);
    }
    if (!look.before && !look.after) {
      problems.push_back("after the next run, sets neither before nor after:" + look.detail);
    } else if (must_be_after != nullptr && *must_be_after && !look.after) {
      problems.push_back("after the next run, the committed set was not completed");
    } else if (must_be_after != nullptr && !*must_be_after && !look.before) {
      problems.push_back("after the next run, a set that was never committed changed");
    }
    if (!look.leftovers.empty()) {
      problems.push_back("after the next run, left behind " +
                         ::testing::PrintToString(look.leftovers));
    }
    return problems;
  }

  // Counts and shows the problems of one run.
  void report(const Fault& fault, const Outcome& outcome,
              const std::vector<std::string>& problems) {
    if (problems.empty()) return;
    ++failures_;
    for (const std::string& p : problems) {
      ++failures_by_kind_[operation_of(fault.operation) + ": " +
                          p.substr(0, p.find_first_of(":(["))];
    }
    if (failures_ > kShownFailures) return;
    std::string text;
    for (const std::string& p : problems) text += "\n  " + p;
    ADD_FAILURE() << "[" << GetParam().name << "] " << fault.describe() << ": status "
                  << outcome.status << text << "\n  output ends:" << tail_of(outcome.output);
  }

  void summarise(int runs) {
    if (failures_ == 0) return;
    std::string summary;
    for (const auto& [kind, count] : failures_by_kind_) {
      summary += "\n  " + std::to_string(count) + "x " + kind;
    }
    ADD_FAILURE() << "[" << GetParam().name << "] " << failures_ << " of " << runs
                  << " faulted runs went wrong:" << summary;
  }

  static std::string count_directory_;
  int failures_ = 0;
  std::map<std::string, int> failures_by_kind_;
};

std::string FaultSweep::count_directory_;

// Every call of the run in turn fails, or SIGINT arrives just before it.
TEST_P(FaultSweep, NoFaultLosesData) {
  Reference r;
  ASSERT_NO_FATAL_FAILURE(make_reference(&r));
  int points = 0, runs = 0;
  std::map<std::string, int> completed_by_operation;
  for (int k = 1; k <= r.trace.calls; ++k) {
    const std::string operation = r.trace.log[static_cast<std::size_t>(k - 1)];
    // Where a temporary copy takes the scratch copy's name, the run's files change hands:
    // always swept.
    if (k < r.output_stage && (k - 1) % kEarlyStride != 0 &&
        operation_of(operation) != "rename_noreplace") {
      continue;
    }
    ++points;
    std::vector<int> errors = errors_for(operation_of(operation));
    errors.push_back(0);  // and SIGINT
    for (int error : errors) {
      const Fault fault{{k}, error, operation};
      Trace trace;
      Outcome next;
      const bool late = k >= r.commit;
      const Outcome outcome = run(&fault, &trace, late ? &next : nullptr);
      ++runs;
      std::vector<std::string> problems = problems_of(r, fault, outcome, trace, false);
      if (late) {
        const bool after = outcome.status == 0;
        for (const std::string& p : problems_after_next_run(r, next, &after)) problems.push_back(p);
      }
      // A failure the program works around (an open retried read-only, an error closing a
      // file only read) may still complete the run; the count shows how often.
      if (error != 0 && outcome.status == 0 && problems.empty()) {
        ++completed_by_operation[operation_of(operation)];
      }
      report(fault, outcome, problems);
    }
  }
  std::cout << "[" << GetParam().name << "] " << r.trace.calls << " file-system calls, " << points
            << " fault points swept (output stage from call " << r.output_stage
            << ", last move at call " << r.last_move << "), " << runs << " faulted runs, "
            << failures_ << " failed; completed despite the fault: "
            << ::testing::PrintToString(completed_by_operation) << std::endl;
  ::testing::Test::RecordProperty("fault_points", points);
  ::testing::Test::RecordProperty("faulted_runs", runs);
  summarise(runs);
}

// A failing disk seldom fails once: every two calls of the commit, where the old files are
// put aside and the new ones moved into place, fail together.
TEST_P(FaultSweep, TwoFaultsInTheCommitLoseNoData) {
  Reference r;
  ASSERT_NO_FATAL_FAILURE(make_reference(&r));
  int runs = 0;
  for (int a = r.commit; a <= r.last_move; ++a) {
    for (int b = a + 1; b <= r.last_move + 1; ++b) {
      Fault fault{{a, b}, EIO, ""};
      Trace trace;
      Outcome next;
      const Outcome outcome = run(&fault, &trace, &next);
      ++runs;
      // After the first fault the run takes another way: its own log names the second call.
      for (int call : fault.calls) {
        const std::size_t i = static_cast<std::size_t>(call - 1);
        fault.operation += (fault.operation.empty() ? "" : ", ") +
                           (i < trace.log.size() ? trace.log[i] : std::string("not reached"));
      }
      std::vector<std::string> problems;
      // Where the second fault keeps the commit from undoing itself, the record stays and
      // the next run completes the set; the run says so.
      const bool left_to_next_run =
          outcome.status == 255 &&
          outcome.output.find("completed by the next run") != std::string::npos;
      if (!left_to_next_run) problems = problems_of(r, fault, outcome, trace, true);
      const bool after = outcome.status == 0 || left_to_next_run;
      for (const std::string& p : problems_after_next_run(r, next, &after)) problems.push_back(p);
      report(fault, outcome, problems);
    }
  }
  std::cout << "[" << GetParam().name << "] commit calls " << r.commit << " to " << r.last_move
            << ": " << runs << " runs with two faults, " << failures_ << " failed" << std::endl;
  summarise(runs);
}

// The process killed just before any call of the output stage, and before a sample of the
// calls before it: the next run finds the sets wholly as before, or wholly as after once the
// commit record was written, and nothing of the killed run is left.
TEST_P(FaultSweep, KilledRunIsCompletedOrUndoneByTheNextRun) {
  Reference r;
  ASSERT_NO_FATAL_FAILURE(make_reference(&r));
  int runs = 0;
  for (int k = 1; k <= r.trace.calls; ++k) {
    if (k < r.output_stage && (k - 1) % (4 * kEarlyStride) != 0) continue;
    Fault fault{{k}, kKilled, r.trace.log[static_cast<std::size_t>(k - 1)]};
    Trace trace;
    Outcome next;
    const Outcome outcome = run(&fault, &trace, &next);
    ++runs;
    std::vector<std::string> problems;
    if (outcome.signal != SIGKILL) {
      problems.push_back("not killed: status " + std::to_string(outcome.status));
    }
    const bool after = k >= r.decided;
    for (const std::string& p : problems_after_next_run(r, next, &after)) problems.push_back(p);
    report(fault, outcome, problems);
  }
  std::cout << "[" << GetParam().name << "] " << runs << " killed runs (commit decided from call "
            << r.decided << "), " << failures_ << " failed" << std::endl;
  summarise(runs);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FaultSweep,
    ::testing::Values(
        SweepCase{"in_place", {"qv3", "qv3", "EDITOR"}, ""},
        SweepCase{"other_base", {"qv3", "out", "EDITOR"}, ""},
        SweepCase{"prompting", {"qv3", "qv3"}, "EDITOR\n\n"},
        SweepCase{"in_place_no_exchange", {"qv3", "qv3", "EDITOR"}, "", "exchange"},
        // The temporary copies cannot take the scratch copies' names: new scratch copies are
        // made and filled from them.
        SweepCase{"prompting_no_rename", {"qv3", "qv3"}, "EDITOR\n\n", "rename_noreplace:EXDEV"},
        SweepCase{"other_base_no_kernel_copy",
                  {"qv3", "out", "EDITOR"},
                  "",
                  "copy_file_range:ENOSYS,rename_noreplace:EXDEV"}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kitprune::testing
