#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "reading/set_description.h"
#include "transaction/generation.h"

namespace kitprune::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// mkdtemp writes the final name over the X's in `pattern`, so the same string is the result; an
// empty string means failure. A TMPDIR that is set but empty counts as unset, or the path would
// begin at the root.
std::string make_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kitprune-run-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

bool place_file(const std::string& directory, const std::string& name, const std::string& bytes,
                std::string* failure) {
  // `name` must be relative: with an absolute one, the path operator drops `directory` altogether.
  const fs::path path = fs::path(directory) / name;
  std::error_code error;
  // An error here is not looked at, because the open below then fails too and is caught by the one
  // check after close.
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after close, so that a failed open, a short write and a failed final flush all show
  // here.
  if (!out) {
    *failure = "cannot place " + path.string();
    return false;
  }
  return true;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

constexpr std::string_view kKeptEnd = ".kitprune-prev";

// Whether the kept file (a name relative to the directory) is the one the description names.
bool kept_as_described(const std::string& directory, const std::string& name,
                       const FileInfo& described, unsigned owner) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link to the right file is refused as not regular.
  if (::lstat((fs::path(directory) / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  return static_cast<std::uint64_t>(st.st_dev) == described.device &&
         static_cast<std::uint64_t>(st.st_ino) == described.inode &&
         static_cast<std::uint64_t>(st.st_size) == described.size && st.st_nlink == 1 &&
         (st.st_mode & 022) == 0 && st.st_uid == owner;
}

}  // namespace

std::map<std::string, std::string> take_sound_generations(
    const std::string& directory, std::map<std::string, std::string>* files) {
  std::map<std::string, std::string> generation;
  std::vector<std::string> descriptions;
  for (const auto& [name, bytes] : *files) {
    const std::string file = fs::path(name).filename().string();
    if (file.size() > kKeptEnd.size() + 1 && file[0] == '.' && file.ends_with(kKeptEnd) &&
        !fs::path(file.substr(0, file.size() - kKeptEnd.size()))
             .extension()
             .string()
             .starts_with(".b0")) {
      descriptions.push_back(name);
    }
  }
  for (const std::string& name : descriptions) {
    GenerationDescription d;
    if (!parse_generation((*files)[name], &d).ok()) continue;
    struct stat st;
    if (::lstat((fs::path(directory) / name).c_str(), &st) != 0 || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0 || st.st_uid != d.user) {
      continue;
    }
    const std::string stem = name.substr(0, name.size() - kKeptEnd.size());  // "sub/.qv3"
    std::vector<std::string> kept = {name};
    bool sound = true;
    for (const KeptMember& m : d.members) {
      const std::string file = stem + "." + m.extension + std::string(kKeptEnd);
      if (m.before.exists()) {
        sound = sound && kept_as_described(directory, file, m.before, d.user);
        kept.push_back(file);
      } else {
        sound = sound && files->count(file) == 0;
      }
    }
    for (const std::string_view extension : kitset::kSetExtensions) {
      const std::string file = stem + "." + std::string(extension) + std::string(kKeptEnd);
      sound = sound &&
              (files->count(file) == 0 || std::find(kept.begin(), kept.end(), file) != kept.end());
    }
    if (!sound) continue;
    for (const std::string& file : kept) {
      generation[file] = (*files)[file];
      files->erase(file);
    }
  }
  return generation;
}

namespace {

void collect(const std::string& directory, Outcome* outcome) {
  std::error_code error;
  // Directory order is unspecified, so tests must not rely on the order of `other_entries`.
  for (auto it = fs::recursive_directory_iterator(
           directory, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().lexically_relative(directory).string();
    // is_regular_file follows links; the second test sends a link to a regular file to
    // `other_entries`.
    if (it->is_regular_file() && !it->is_symlink()) {
      outcome->files[name] = read_whole(it->path());
    } else {
      outcome->other_entries.push_back(name);
    }
  }
  // Must follow the full walk, because soundness also depends on which names are absent from
  // `files`.
  outcome->generation = take_sound_generations(directory, &outcome->files);
}

void remove_directory(const std::string& directory) {
  std::error_code error;
  // Tests may leave parts unwritable or unreadable; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(directory, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Runs before the increment descends, so a directory without permissions can be entered. Links
    // are skipped because fs::permissions would change their target, perhaps outside this
    // directory.
    if (it->is_directory() && !it->is_symlink()) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::remove_all(directory, error);
}

// Gives the directory and everything in it to the user and group.
bool give_to(const std::string& directory, int user, int group, std::string* failure) {
  std::vector<std::string> paths = {directory};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(it->path().string());
  }
  for (const std::string& path : paths) {
    // lchown changes a link itself, not its target. An id of -1 leaves that owner or group as it
    // is, so a run may give only one of them.
    if (lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) != 0) {
      *failure = "cannot give " + path + " away: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Exit status of a child that could not become the user asked for.
constexpr int kCannotBecomeUser = 126;

// The child: the directory, the environment, the descriptors, then the program.
[[noreturn]] void start_child(const Invocation& invocation, const std::string& directory,
                              int input_read, int output_write, int errors_write) {
  if (invocation.group >= 0 || invocation.user >= 0) {
    const gid_t g = static_cast<gid_t>(invocation.group);
    const uid_t u = static_cast<uid_t>(invocation.user);
    // The order matters: once the user id is dropped, the process may no longer change its groups.
    // Setting real, effective and saved ids together leaves no way back to root.
    if (setgroups(0, nullptr) != 0 || (invocation.group >= 0 && setresgid(g, g, g) != 0) ||
        (invocation.user >= 0 && setresuid(u, u, u) != 0)) {
      _exit(kCannotBecomeUser);
    }
  }
  // Done with the new ids, so that user must be able to enter the directory; give_to has made it
  // theirs.
  if (chdir(directory.c_str()) != 0) _exit(127);
  for (const auto& [name, value] : invocation.environment) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (invocation.no_input) {
    close(0);
  } else {
    dup2(input_read, 0);
  }
  // dup2 copies do not carry O_CLOEXEC, so descriptors 0 to 2 survive execv while the pipe ends
  // themselves do not.
  dup2(output_write, 1);
  dup2(errors_write, 2);
  const int highest = static_cast<int>(sysconf(_SC_OPEN_MAX));
  for (int fd = 3; fd < highest && fd < 1024; ++fd) close(fd);
  // Signals the test process ignores must not stay ignored in the program.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(invocation.program.c_str()));
  for (const std::string& word : invocation.words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // No PATH search, and a relative program path is resolved against the run directory, since chdir
  // came first.
  execv(invocation.program.c_str(), argv.data());
  _exit(127);
}

// Setting -1 makes a second call harmless and tells the poll loop that this end is finished.
void close_if_open(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

const std::string& default_program() {
  static const std::string program = KITPRUNE_BINARY;
  return program;
}

std::map<std::string, std::string> set_files(const std::string& base,
                                             const std::string& description) {
  kitset::SetFiles files;
  std::string error;
  std::map<std::string, std::string> named;
  if (!kitset::build_set_files(description, &files, &error)) {
    ADD_FAILURE() << "bad set description: " << error;
    return named;
  }
  // files.files and kSetExtensions run in parallel: entry i of one belongs to entry i of the
  // other.
  for (std::size_t i = 0; i < kitset::kSetExtensions.size(); ++i) {
    if (!files.files[i].written) continue;
    named[base + "." + std::string(kitset::kSetExtensions[i])] = files.files[i].bytes;
  }
  return named;
}

void remove_run_directory(const std::string& directory) { remove_directory(directory); }

Outcome run_in_fresh_directory(const Invocation& invocation) {
  const std::string directory = make_directory();
  if (directory.empty()) {
    Outcome outcome;
    outcome.failure = "cannot make a temporary directory";
    return outcome;
  }
  Outcome outcome = run_in_directory(invocation, directory);
  // Happens after a failed run too; `outcome.directory` then still holds the path, though nothing
  // is there.
  if (!invocation.keep_directory) remove_directory(directory);
  return outcome;
}

Outcome run_in_directory(const Invocation& invocation, const std::string& directory) {
  Outcome outcome;
  outcome.directory = directory;
  // Sets go first, so an entry in `files` with the same name replaces a set's file.
  for (const PlacedSet& set : invocation.sets) {
    for (const auto& [name, bytes] : set_files(set.base, set.description)) {
      if (!place_file(outcome.directory, name, bytes, &outcome.failure)) return outcome;
    }
  }
  for (const auto& [name, bytes] : invocation.files) {
    if (!place_file(outcome.directory, name, bytes, &outcome.failure)) return outcome;
  }
  if ((invocation.user >= 0 || invocation.group >= 0) &&
      !give_to(outcome.directory, invocation.user, invocation.group, &outcome.failure)) {
    return outcome;
  }
  // Comes after give_to, so whatever the hook creates keeps the test process's ownership.
  if (invocation.prepare) invocation.prepare(outcome.directory);

  int input[2], output[2], errors[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0) {
    outcome.failure = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }
  // Standard output that goes elsewhere: a file in place of the pipe, or a pipe that nobody
  // reads (its reading end closed before the program exists, so every write fails).
  if (!invocation.output_file.empty()) {
    // Without O_CREAT the file must already exist. It is opened with the test process's rights and
    // relative to its current directory, not the run's.
    const int file = open(invocation.output_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0) {
      outcome.failure = "cannot open " + invocation.output_file + ": " + std::strerror(errno);
      return outcome;
    }
    close(output[1]);
    output[1] = file;
  }
  if (!invocation.output_file.empty() || invocation.output_closed) close_if_open(&output[0]);
  const pid_t child = fork();
  if (child < 0) {
    outcome.failure = std::string("fork: ") + std::strerror(errno);
    return outcome;
  }
  if (child == 0) start_child(invocation, outcome.directory, input[0], output[1], errors[1]);
  // The parent must drop its copies of the child's ends: while it held output[1], reading
  // output[0] would never reach end of file.
  close(input[0]);
  close(output[1]);
  close(errors[1]);
  // Writing to a program that has closed its input must give an error here, not kill the tests.
  // The setting outlasts the run, which is why start_child restores the default.
  signal(SIGPIPE, SIG_IGN);
  int to_child = input[1];
  int from_child = output[0];  // -1 when standard output is not read
  int errors_from_child = errors[0];
  // A blocking write of a large input could stall while the child itself is stalled on a full
  // output pipe, and neither would move again.
  fcntl(to_child, F_SETFL, O_NONBLOCK);
  if (invocation.no_input) close_if_open(&to_child);

  std::size_t written = 0;
  bool signalled = invocation.signal == 0;
  const auto deadline = Clock::now() + std::chrono::seconds(invocation.timeout_seconds);
  while (from_child >= 0 || errors_from_child >= 0) {
    // Searches everything read so far, so text split across two reads is found. An empty
    // `signal_after` matches at once, in the first pass.
    if (!signalled && outcome.output.find(invocation.signal_after) != std::string::npos) {
      kill(child, invocation.signal);
      signalled = true;
    }
    if (to_child >= 0 && written == invocation.input.size() && !invocation.hold_input_open) {
      close_if_open(&to_child);
    }
    pollfd polled[3];
    int count = 0;
    if (from_child >= 0) polled[count++] = {from_child, POLLIN, 0};
    if (errors_from_child >= 0) polled[count++] = {errors_from_child, POLLIN, 0};
    // Polled only while bytes remain; an idle pipe with room is always writable and would make the
    // loop spin.
    if (to_child >= 0 && written < invocation.input.size()) {
      polled[count++] = {to_child, POLLOUT, 0};
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(child, SIGKILL);
      outcome.timed_out = true;
      break;
    }
    // Waits at most 100 ms at a time: with 30000 ms left it waits 100, with 40 left it waits 40.
    // After EINTR every revents is still 0, so the pass below does nothing.
    if (poll(polled, count, static_cast<int>(std::min<long long>(left, 100))) < 0 &&
        errno != EINTR) {
      break;
    }
    for (int i = 0; i < count; ++i) {
      // Any event counts, not just POLLIN: a hang-up must reach read, whose 0 closes the
      // descriptor.
      if (polled[i].revents == 0) continue;
      if (polled[i].fd == to_child) {
        const ssize_t n =
            write(to_child, invocation.input.data() + written, invocation.input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          close_if_open(&to_child);  // the program has gone or closed its input
        }
        continue;
      }
      char buffer[16384];
      const ssize_t n = read(polled[i].fd, buffer, sizeof buffer);
      std::string& sink = polled[i].fd == from_child ? outcome.output : outcome.errors;
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_if_open(polled[i].fd == from_child ? &from_child : &errors_from_child);
      }
    }
  }
  // Closed before waiting, so a program whose input was held open now sees its end.
  close_if_open(&to_child);
  close_if_open(&from_child);
  close_if_open(&errors_from_child);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
    // A program may exit with 127 by itself; if it printed anything to standard output, it clearly
    // started.
    if (outcome.status == 127 && outcome.output.empty()) {
      outcome.failure = "cannot start " + invocation.program;
    }
    if (outcome.status == kCannotBecomeUser && (invocation.user >= 0 || invocation.group >= 0) &&
        outcome.output.empty() && outcome.errors.empty()) {
      outcome.failure = "cannot run as user " + std::to_string(invocation.user);
    }
  } else if (WIFSIGNALED(status)) {
    // After a timeout this is SIGKILL with `status` still -1; `timed_out` tells it from a kill
    // that came from elsewhere.
    outcome.signal = WTERMSIG(status);
  }
  collect(outcome.directory, &outcome);
  return outcome;
}

}  // namespace kitprune::testing
