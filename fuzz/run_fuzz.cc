// libFuzzer target for whole runs: the input is a control piece and the bytes of the six
// principal files, placed in a fresh directory; the run is run_program in this process with
// a memory console, and its end becomes an exception. After each run:
// - the process ended with 0 or 255 and the record layer holds nothing (channels, staging);
// - no scratch file (FOR0xx) and no staging file (".*kitprune*") is left;
// - a failed run changed no file of the output set, and no run changed a principal file of
//   another base name;
// - a successful run that wrote output left the records of the principal ".b01" and ".b02"
//   files minus some (in order), and exact copies of ".b03", ".b04" and ".b06";
// - a successful run on a set that checks clean (tools/check/set_check.h) gives an output set
//   that checks clean; built without the checker, this property is not checked.
//
// Input: pieces separated by "%%\n". Piece 0 is the control piece: its first byte holds
// flags (bit 0: the output base name is the principal one; bit 1: the application names
// come from standard input, which is the rest of the piece, instead of the command line;
// bit 2: an older output set is there before the run; bit 3: one file-system call fails,
// the one numbered by the next byte of the piece, with the error that the byte after it
// chooses), the rest is the application name or the input. Pieces 1 to 6 are the ".b01" to ".b06"
// files; a missing piece is a missing file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"
#include "records/record_file.h"
#include "run/arguments.h"
#include "run/process_state.h"
#include "run/run_program.h"
#include "support/fault_platform.h"
#include "support/in_process.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"

#if __has_include("set_check.h")
#include "check/set_check.h"
#define KITPRUNE_FUZZ_HAS_SET_CHECK 1
#endif

#ifdef KITPRUNE_FUZZ_HAS_SET_CHECK
// The checker's findings joined, or empty for a clean set.
std::string findings_of(const std::string& base) {
  const kitprune::kitset::CheckResult result = kitprune::kitset::check_set(base);
  std::string text;
  for (const std::string& finding : result.findings) text += finding + "\n";
  return text;
}
#else
std::string findings_of(const std::string&) { return std::string(); }
#endif

namespace kitprune {
namespace {

constexpr const char* kExtensions[] = {"b01", "b02", "b03", "b04", "b05", "b06"};
constexpr std::string_view kSeparator = "%%\n";

using Directory = std::map<std::string, std::string>;

std::string describe(const Directory& files) {
  std::string s;
  for (const auto& [name, bytes] : files)
    s += " " + name + "(" + std::to_string(bytes.size()) + ")";
  return s;
}

[[noreturn]] void fail(const std::string& what, const std::string& output) {
  std::fprintf(stderr, "run_fuzz property failed: %s\nconsole output:\n%s\n", what.c_str(),
               output.c_str());
  std::abort();
}

// The files of the kept generations that stand as their descriptions give them (each kept
// file named, of the size given, and holding what stood at its set's name before the run):
// what a commit leaves, no leftover.
std::vector<std::string> sound_kept_files(const Directory& before, const Directory& after) {
  std::vector<std::string> sound;
  for (const char* base : {"in", "out"}) {
    const std::string description = std::string(".") + base + ".kitprune-prev";
    GenerationDescription d;
    if (after.count(description) == 0 || !parse_generation(after.at(description), &d).ok()) {
      continue;
    }
    std::vector<std::string> kept = {description};
    bool whole = true;
    for (const KeptMember& m : d.members) {
      if (!m.before.exists()) continue;
      const std::string name = std::string(".") + base + "." + m.extension + ".kitprune-prev";
      const std::string target = std::string(base) + "." + m.extension;
      whole = whole && after.count(name) != 0 && after.at(name).size() == m.before.size &&
              (before.count(target) == 0 || before.at(target) == after.at(name));
      kept.push_back(name);
    }
    if (whole) sound.insert(sound.end(), kept.begin(), kept.end());
  }
  return sound;
}

Directory read_directory(const std::string& path) {
  Directory files;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return files;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream in(path + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  closedir(dir);
  return files;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void remove_directory(const std::string& path) {
  for (const auto& [name, bytes] : read_directory(path)) unlink((path + "/" + name).c_str());
  rmdir(path.c_str());
}

std::vector<std::string> split(std::string_view input) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = input.find(kSeparator);
    pieces.emplace_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kSeparator.size());
  }
  return pieces;
}

std::vector<std::string> records_of(const std::string& bytes, std::size_t length,
                                    std::size_t first) {
  std::vector<std::string> records;
  for (std::size_t at = first * length; at + length <= bytes.size(); at += length) {
    records.push_back(bytes.substr(at, length));
  }
  return records;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t i = 0;
  for (const std::string& r : whole) {
    if (i < part.size() && part[i] == r) ++i;
  }
  return i == part.size();
}

std::optional<std::string> file_in(const Directory& files, const std::string& name) {
  const auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

struct Run {
  bool same_base = false;
  bool from_input = false;
  bool older_output = false;
  int failing_call = 0;  // 0: none
  int error = 0;
  std::string text;                         // application name or standard input
  std::optional<std::string> principal[6];  // file bytes; nullopt when missing
};

Run parse(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> pieces =
      split(std::string_view(reinterpret_cast<const char*>(data), size));
  Run run;
  const std::string& control = pieces[0];
  const unsigned flags = control.empty() ? 0u : static_cast<unsigned char>(control[0]);
  run.same_base = (flags & 1u) != 0;
  run.from_input = (flags & 2u) != 0;
  run.older_output = (flags & 4u) != 0 && !run.same_base;
  std::size_t text_start = 1;
  if ((flags & 8u) != 0 && control.size() >= 3) {
    static constexpr int kErrors[] = {EIO, ENOSPC, EACCES, EEXIST, ENOENT, EBUSY, EPERM, EROFS};
    run.failing_call = static_cast<unsigned char>(control[1]) + 1;
    run.error = kErrors[static_cast<unsigned char>(control[2]) % 8];
    text_start = 3;
  }
  run.text = control.size() <= text_start ? std::string() : control.substr(text_start);
  for (std::size_t i = 0; i < 6; ++i) {
    if (i + 1 < pieces.size()) run.principal[i] = pieces[i + 1];
  }
  return run;
}

void check_run(const Run& run) {
  char templ[] = "/tmp/kitprune-fuzz-XXXXXX";
  if (mkdtemp(templ) == nullptr) return;
  const std::string directory = templ;
  for (int i = 0; i < 6; ++i) {
    if (run.principal[i]) write_file(directory + "/in." + kExtensions[i], *run.principal[i]);
    // An older output set: other bytes that a failed run must leave as they are.
    if (run.older_output && run.principal[i]) {
      write_file(directory + "/out." + kExtensions[i], "older " + *run.principal[i]);
    }
  }
  const Directory before = read_directory(directory);
  char cwd[4096];
  const std::string previous = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  if (chdir(directory.c_str()) != 0) fail("cannot enter " + directory, "");

  FaultPlatform platform_double(posix_platform());
  platform_double.use_memory_console(run.from_input ? run.text : std::string());
  set_platform(platform_double.pieces());
  // Each run is a process of its own: nothing an earlier input left may reach this one.
  reset_process_state();
  std::string name = run.text.substr(0, run.text.find('\0'));
  if (name.size() > 79) name.resize(79);
  std::vector<const char*> argv = {"kitprune", "in", run.same_base ? "in" : "out"};
  if (!run.from_input) argv.push_back(name.c_str());
  // Whether the principal set is sound to begin with (the checker closes what it opens).
  const bool principal_clean = findings_of("in").empty();
  RunContext context;
  store_arguments(context.arguments, static_cast<int>(argv.size()), argv.data());
  const int calls_before = platform_double.calls();
  if (run.failing_call != 0) platform_double.fail_call(run.failing_call, run.error);
  const int status = testing::run_in_process(context);
  flush_console();
  // The operation that was made to fail, if the run got that far.
  std::string failed_operation;
  const std::size_t failed_at = static_cast<std::size_t>(calls_before + run.failing_call - 1);
  if (run.failing_call != 0 && failed_at < platform_double.log().size()) {
    failed_operation = platform_double.log()[failed_at];
  }
  const std::string output = failed_operation.empty()
                                 ? platform_double.output
                                 : "(failed: " + failed_operation + ")\n" + platform_double.output;
  const Directory after = read_directory(directory);
  // A successful run on a sound set leaves a sound output set.
  std::string output_findings;
  const std::string written_b01 = std::string(run.same_base ? "in" : "out") + ".b01";
  if (status == 0 && principal_clean &&
      file_in(before, written_b01) != file_in(after, written_b01)) {
    output_findings = findings_of(run.same_base ? "in" : "out");
  }

  set_platform({});
  if (chdir(previous.c_str()) != 0) fail("cannot go back", output);
  remove_directory(directory);

  // For reproducing one input by hand: RUN_FUZZ_SHOW=1 prints what the run said.
  if (std::getenv("RUN_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr, "status %d, principal %s, output findings [%s], files%s\n%s\n%s\n", status,
                 principal_clean ? "clean" : "not clean", output_findings.c_str(),
                 describe(after).c_str(), output.c_str(), platform_double.error_output.c_str());
  }
  if (status != 0 && status != 255) fail("exit status " + std::to_string(status), output);
  for (const auto& channel : record_state().channels) {
    if (channel != nullptr) fail("channels left open after the end", output);
  }
  if (staging_active()) fail("staging still active after the end", output);
  // A file whose deletion the system refused may stay; nothing else may.
  const bool refused_removal = failed_operation.rfind("remove ", 0) == 0;
  // A lock file whose removal failed stays for the next run, with a warning that says so.
  const bool lock_left =
      platform_double.error_output.find("the lock file stays") != std::string::npos;
  const std::vector<std::string> kept = sound_kept_files(before, after);
  for (const auto& [file, bytes] : after) {
    if (refused_removal) break;
    if (std::find(kept.begin(), kept.end(), file) != kept.end()) continue;
    if (lock_left && file.size() > 14 &&
        file.compare(file.size() - 14, 14, ".kitprune-lock") == 0) {
      continue;
    }
    const bool scratch = file.rfind("FOR0", 0) == 0;
    const bool staged = file[0] == '.' && file.find("kitprune") != std::string::npos;
    if (scratch || staged) fail("file left: " + file + " in" + describe(after), output);
  }
  const std::string out = run.same_base ? "in" : "out";
  bool output_changed = false;
  for (const char* extension : kExtensions) {
    const std::string file = out + "." + extension;
    if (file_in(before, file) != file_in(after, file)) output_changed = true;
    if (!run.same_base) {
      const std::string principal = std::string("in.") + extension;
      if (file_in(before, principal) != file_in(after, principal)) {
        fail("principal file changed: " + principal, output);
      }
    }
  }
  if (status != 0) {
    if (output_changed) fail("a failed run changed the output set:" + describe(after), output);
    return;
  }
  if (!output_changed) return;
  // The output was written: every file of it exists.
  for (int i = 0; i < 6; ++i) {
    const std::string file = out + "." + kExtensions[i];
    const auto written = file_in(after, file);
    const auto& source = run.principal[i];
    // In place, a file that the run does not write may be missing before and after.
    if (!written && run.same_base && !source && i != 0 && i != 1) continue;
    if (!written) fail("output file missing after a successful run: " + file, output);
    if ((i == 2 || i == 3 || i == 5) && !run.same_base && source && *written != *source) {
      fail("output file differs from its principal file: " + file, output);
    }
  }
  const std::string b01 = *file_in(after, out + ".b01");
  const std::string b02 = *file_in(after, out + ".b02");
  const std::vector<std::string> apps_in = records_of(run.principal[0].value_or(""), 82, 0);
  const std::vector<std::string> apps_out = records_of(b01, 82, 0);
  if (b01.size() % 82 != 0 || apps_out.size() >= apps_in.size() ||
      !is_subsequence(apps_out, apps_in)) {
    fail("output .b01 is not the principal one less some records", output);
  }
  if (b02.size() % 249 != 0 ||
      !is_subsequence(records_of(b02, 249, 1), records_of(run.principal[1].value_or(""), 249, 1))) {
    fail("output .b02 is not the principal one less some records", output);
  }
  if (!output_findings.empty()) {
    fail("the output of a sound set does not check clean:\n" + output_findings, output);
  }
}

}  // namespace
}  // namespace kitprune

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  kitprune::check_run(kitprune::parse(data, size));
  return 0;
}
