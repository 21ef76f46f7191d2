#include "set_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>

#include "records/channel_table.h"
#include "records/forwarding_platform.h"
#include "records/platform.h"
#include "records/record_file.h"
#include "run/arguments.h"
#include "run/console.h"
#include "run/process_state.h"
#include "run/run_program.h"
#include "run/text.h"
#include "set_description.h"
#include "set_json.h"

namespace kitprune::kitset {
namespace {

constexpr std::size_t kCopyBlock = 1 << 20;
constexpr std::string_view kLineEnd = "\r\n";

// The end of the in-process run, thrown by its platform's exit_process.
struct RunEnded {
  int status;
};

// The moment the run asked for an answer: how much it had shown by then, and how many
// records its scratch copy of ".b01" held (one fewer after each removal).
struct Question {
  std::size_t shown = 0;
  long long application_records = -1;
};

// The platform of the run: files go to the real platform; the console is in memory, the
// answers handed out one line at a time; the scratch variables are not set; the end of the
// process becomes RunEnded.
class RunPlatform : public ForwardingPlatform {
 public:
  RunPlatform(Platform* base, std::string input) : ForwardingPlatform(base), input_(input) {}

  std::string output;
  std::string errors;
  std::vector<Question> questions;

  // Variables named by a number name scratch files: the run must make its own, here.
  bool get_environment(const std::string& name, std::string* value) override {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) return false;
    return ForwardingPlatform::get_environment(name, value);
  }
  int write_console(const char* data, std::size_t n) override {
    output.append(data, n);
    return 0;
  }
  void write_error_console(const char* data, std::size_t n) override { errors.append(data, n); }
  int read_console(char* buffer, std::size_t n, std::size_t* got) override {
    if (at_line_start_) {
      const RecordFile* f = channel_file(kApplicationsScratch);
      questions.push_back(
          {output.size(), f == nullptr ? -1 : static_cast<long long>(f->size / f->length)});
    }
    std::size_t take = std::min(n, input_.size() - used_);
    const std::size_t lf = input_.find('\n', used_);
    if (lf != std::string::npos) take = std::min(take, lf + 1 - used_);
    std::copy_n(input_.data() + used_, take, buffer);
    used_ += take;
    *got = take;
    at_line_start_ = take == 0 || buffer[take - 1] == '\n';
    return 0;
  }
  bool console_input_is_terminal() override { return false; }
  bool console_output_is_terminal() override { return false; }
  void unread_console(std::size_t n) override { used_ -= std::min(n, used_); }
  [[noreturn]] void exit_process(int status) override { throw RunEnded{status & 0xff}; }

 private:
  std::string input_;
  std::size_t used_ = 0;
  bool at_line_start_ = true;
};

// Installs a platform for a scope, and puts the one before back at every way out.
class PlatformScope {
 public:
  explicit PlatformScope(Platform* p) : previous_(&platform()) { set_platform(p); }
  ~PlatformScope() { set_platform(previous_); }
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;

 private:
  Platform* previous_;
};

// The private directory, removed with everything in it at every way out.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    pattern += "/kitset-plan-XXXXXX";
    std::string name = pattern;
    if (mkdtemp(name.data()) != nullptr) {
      path_ = name;  // mode 0700
    } else {
      error_ = pattern + ": " + error_text(errno);
    }
  }
  ~PrivateDirectory() {
    if (path_.empty()) return;
    if (DIR* dir = opendir(path_.c_str()); dir != nullptr) {
      while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::string& path() const { return path_; }
  // Why there is none, when path() is empty.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

// The current directory for a scope (the run makes its scratch files in it).
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path)
      : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    entered_ = previous_ >= 0 && chdir(path.c_str()) == 0;
  }
  ~WorkingDirectory() {
    if (entered_ && fchdir(previous_) != 0) std::abort();  // nothing sound is left to do
    if (previous_ >= 0) ::close(previous_);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  bool entered() const { return entered_; }

 private:
  int previous_;
  bool entered_ = false;
};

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

// Copies one file of the set, with its permission bits; a file that is not there (or is
// no regular file, which kitprune takes for missing as well) is not copied.
bool copy_file(const std::string& from, const std::string& to, std::string* trouble) {
  Platform& p = platform();
  FileInfo info;
  if (const int e = p.stat_path(from, true, &info); e != 0) {
    *trouble = from + ": " + error_text(e);
    return false;
  }
  if (!info.regular()) return true;
  int in = -1;
  if (const int e = p.open_existing(from, false, &in); e != 0) {
    *trouble = from + ": " + error_text(e);
    return false;
  }
  int out = -1;
  if (const int e = p.create_new(to, info.mode & 0777u, &out); e != 0) {
    p.close(in);
    *trouble = "private copy " + to + ": " + error_text(e);
    return false;
  }
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  bool done = true;
  for (std::uint64_t at = 0;;) {
    std::size_t got = 0;
    if (const int e = p.read_at(in, block.get(), kCopyBlock, at, &got); e != 0) {
      *trouble = from + ": " + error_text(e);
      done = false;
      break;
    }
    if (got == 0) break;
    if (const int e = p.write_at(out, block.get(), got, at); e != 0) {
      *trouble = "private copy " + to + ": " + error_text(e);
      done = false;
      break;
    }
    at += got;
  }
  p.close(in);
  p.close(out);
  return done;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find(kLineEnd);
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + kLineEnd.size());
  }
  return lines;
}

// The records of `before` that are not in `after`, which kitprune leaves as `before` less
// some records in order. Matched from the end, so that of equal records the first is the
// one taken, as kitprune takes the first record that matches.
std::vector<std::size_t> removed_records(const std::vector<std::string>& before,
                                         const std::vector<std::string>& after, std::size_t first) {
  std::vector<std::size_t> removed;
  std::size_t j = after.size();
  for (std::size_t i = before.size(); i-- > first;) {
    if (j > first && after[j - 1] == before[i]) {
      --j;
    } else {
      removed.push_back(i);
    }
  }
  std::reverse(removed.begin(), removed.end());
  return removed;
}

// A file whose records were not read counts as unchanged while it is the same file of the
// same size: kitprune never writes into a file, it puts a new one in its place.
bool same_files(const SetImage& a, const SetImage& b) {
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    const MemberImage& x = a.members[i];
    const MemberImage& y = b.members[i];
    if (x.present != y.present || x.size != y.size || x.records != y.records || x.cut != y.cut) {
      return false;
    }
    if (!x.read && (x.device != y.device || x.inode != y.inode)) return false;
  }
  return true;
}

// Why a record of the file is no application or command in `view`; empty when it is one.
std::string stray_reason(const SetView& view, const std::string& file, int record) {
  for (const StrayRecord& s : view.strays) {
    if (s.extension == file && s.record == record) return s.why;
  }
  return std::string();
}

void read_results(const SetImage& before, const SetImage& after, Plan* plan) {
  plan->unchanged = same_files(before, after);
  plan->writes = plan->run_status == 0 && !plan->unchanged;
  plan->index_entries = static_cast<int>(view_set(after).entries.size());
  const SetView view = view_set(before);
  const auto& apps_before = before.member("b01").records;
  for (const std::size_t i : removed_records(apps_before, after.member("b01").records, 0)) {
    const int record = static_cast<int>(i + 1);
    if (const std::string why = stray_reason(view, "b01", record); !why.empty()) {
      plan->dropped.push_back({"b01", record, why});
      continue;
    }
    const std::string& r = apps_before[i];
    plan->applications.push_back({record, record_number_field(r, 3), record_columns(r, 7, 20)});
  }
  const auto& commands_before = before.member("b02").records;
  for (const std::size_t i : removed_records(commands_before, after.member("b02").records, 1)) {
    const int record = static_cast<int>(i + 1);
    if (const std::string why = stray_reason(view, "b02", record); !why.empty()) {
      plan->dropped.push_back({"b02", record, why});
      continue;
    }
    const std::string& r = commands_before[i];
    plan->commands.push_back({record, record_columns(r, 1, 15), record_number_field(r, 97),
                              record_number_field(r, 105)});
  }
}

// What the run showed after it read its last answer (or, when it asked nothing, after the
// announcement that it is working): the lines of its failure or of its report.
std::vector<std::string> last_lines(const RunPlatform& run) {
  std::size_t from = 0;
  if (!run.questions.empty()) {
    from = run.questions.back().shown;
  } else {
    const std::string working =
        std::string(cut_to_significant(fixed_message_text(kWorking).view())) + "\r\n";
    const std::size_t at = run.output.find(working);
    if (at != std::string::npos) from = at + working.size();
  }
  return split_lines(std::string_view(run.output).substr(from));
}

void read_answers(const RunPlatform& run, const std::vector<std::string>& names, Plan* plan) {
  const std::vector<Question>& q = run.questions;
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

}  // namespace

bool plan_run(const std::string& base, const std::vector<std::string>& names, Plan* plan,
              std::string* trouble) {
  for (const std::string& name : names) {
    if (name.find_first_of("\n\x1a") != std::string::npos) {
      *trouble = "a name with a line end or a Ctrl-Z cannot be one answer: " + quoted(name);
      return false;
    }
  }
  const std::size_t slash = base.rfind('/');
  const std::string copy_name = slash == std::string::npos ? base : base.substr(slash + 1);
  if (!kept_as_it_stands(copy_name)) {
    *trouble = quoted(copy_name) +
               ": not a base name that kitprune takes as it stands (no dot, blank or control "
               "character, at most 79 bytes)";
    return false;
  }
  PrivateDirectory directory;
  if (directory.path().empty()) {
    *trouble = "cannot make a private directory: " + directory.error();
    return false;
  }
  const std::string copy_base = directory.path() + "/" + copy_name;
  for (std::string_view extension : kSetExtensions) {
    if (!copy_file(set_file_name(base, extension), set_file_name(copy_base, extension), trouble)) {
      return false;
    }
  }
  std::string input;
  for (const std::string& name : names) input.append(name).push_back('\n');
  input.push_back('\n');
  RunPlatform run(&platform(), input);
  Platform* real = &platform();
  bool ran = false;
  {
    PlatformScope scope(&run);
    try {
      const SetImage before = read_set(copy_base, false);
      reset_process_state();
      {
        WorkingDirectory inside(directory.path());
        if (!inside.entered()) {
          *trouble = directory.path() + ": " + error_text(errno);
          return false;
        }
        const char* argv[] = {"kitprune", copy_name.c_str(), copy_name.c_str()};
        store_arguments(3, argv);
        // The run's reasons are shown as the run would give them.
        name_the_program("kitprune");
        try {
          run_program();
          end_process(0);
        } catch (const RunEnded& ended) {
          plan->run_status = ended.status;
        }
        name_the_program("kitset");
      }
      reset_process_state();
      ran = true;
      if (real->pending_interrupt() == 0) read_results(before, read_set(copy_base, false), plan);
    } catch (const RunEnded&) {
      // Reading the copy ended the process: only an interrupt does that.
      reset_process_state();
    } catch (const std::exception& e) {
      // Out of memory, say: the private directory still goes on the way out.
      reset_process_state();
      *trouble = std::string("the run could not be made: ") + e.what();
      return false;
    }
  }
  if (const int signal_number = real->pending_interrupt(); signal_number != 0) {
    *trouble = std::string("interrupted by ") + signal_name(signal_number);
    return false;
  }
  if (!ran) {
    *trouble = "the private copy of " + base + " could not be read";
    return false;
  }
  read_answers(run, names, plan);
  const std::vector<std::string> lines = last_lines(run);
  if (plan->fails()) {
    plan->failure = lines;
    // The reasons on standard error, lines with LF ends.
    for (std::size_t at = 0; at < run.errors.size();) {
      std::size_t end = run.errors.find('\n', at);
      if (end == std::string::npos) end = run.errors.size();
      plan->failure.push_back(run.errors.substr(at, end - at));
      at = end + 1;
    }
  } else {
    const std::string heading(cut_to_significant(fixed_message_text(kAmbiguousExpressions).view()));
    const auto at = std::find(lines.begin(), lines.end(), heading);
    if (at != lines.end()) plan->report.assign(at + 1, lines.end());
  }
  return true;
}

std::vector<std::string> plan_lines(const Plan& plan) {
  std::vector<std::string> lines;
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
  for (const std::string& name : plan.not_found) lines.push_back("not-found name=" + quoted(name));
  for (const std::string& name : plan.not_asked) lines.push_back("not-asked name=" + quoted(name));
  for (const std::string& line : plan.failure) lines.push_back("run-fails " + quoted(line));
  lines.push_back(std::string("writes ") + (plan.writes ? "yes" : "no"));
  if (!plan.writes)
    lines.push_back(std::string("leaves ") + (plan.unchanged ? "unchanged" : "changed"));
  lines.push_back("index entries=" + std::to_string(plan.index_entries));
  for (const std::string& line : plan.report) lines.push_back("report " + quoted(line));
  return lines;
}

std::string plan_json(const Plan& plan) {
  std::vector<std::string> applications, commands, dropped, not_found, not_asked, report, failure;
  for (const PlannedApplication& a : plan.applications) {
    applications.push_back(json_object({{"record", std::to_string(a.record)},
                                        {"number", json_number(a.number)},
                                        {"name", json_text(a.name)}}));
  }
  for (const PlannedCommand& c : plan.commands) {
    commands.push_back(json_object({{"record", std::to_string(c.record)},
                                    {"name", json_text(c.name)},
                                    {"kind", json_number(c.kind)},
                                    {"app", json_number(c.application)}}));
  }
  for (const PlannedDrop& d : plan.dropped) {
    dropped.push_back(json_object({{"file", json_string(d.file)},
                                   {"record", std::to_string(d.record)},
                                   {"why", json_string(d.why)}}));
  }
  for (const std::string& name : plan.not_found) not_found.push_back(json_text(name));
  for (const std::string& name : plan.not_asked) not_asked.push_back(json_text(name));
  for (const std::string& line : plan.report) report.push_back(json_string(line));
  for (const std::string& line : plan.failure) failure.push_back(json_string(line));
  // The members apart, as one reads them.
  std::string out = "{\"applications\":" + json_array(applications);
  out.append(", \"commands\":").append(json_array(commands));
  out.append(", \"not_found\":").append(json_array(not_found));
  out.append(", \"writes\":").append(plan.writes ? "true" : "false");
  out.append(", \"index_entries\":").append(std::to_string(plan.index_entries));
  out.append(", \"ambiguous_report\":").append(json_array(report));
  out.append(", \"not_asked\":").append(json_array(not_asked));
  out.append(", \"dropped\":").append(json_array(dropped));
  out.append(", \"failure\":").append(json_array(failure));
  return out + "}";
}

}  // namespace kitprune::kitset
