#include "support/processes.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace kitprune::testing {

namespace fs = std::filesystem;

std::string fault_runner() {
  return (fs::path(default_program()).parent_path() / "tests" / "fault_runner").string();
}

std::string make_directory() {
  // mkdtemp replaces the six X's in place, so the template becomes the result; on failure the
  // caller gets an empty string.
  std::string pattern = fs::temp_directory_path().string() + "/kitprune-runs-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

Files files_in(const std::string& directory) {
  Files files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[entry.path().filename().string()] = read_whole(entry.path().string());
    }
  }
  // A sound kept generation is what a commit leaves, no leftover; generation_in shows it.
  take_sound_generations(directory, &files);
  return files;
}

Files generation_in(const std::string& directory) {
  Files files = files_in_with_generation(directory);
  return take_sound_generations(directory, &files);
}

Files files_in_with_generation(const std::string& directory) {
  Files files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[entry.path().filename().string()] = read_whole(entry.path().string());
    }
  }
  return files;
}

// Files of the same name are overwritten; others already in the directory stay.
void place(const std::string& directory, const Files& files) {
  for (const auto& [name, bytes] : files) {
    std::ofstream out(fs::path(directory) / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
}

namespace {

// The pointers lead into `program` and `words`, so both must outlive the vector. exec needs the
// closing null pointer to find the end.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& words) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In a child: acts as `user` (and the group of the same number) from here on.
void become(int user) {
  if (user < 0) return;
  const gid_t group = static_cast<gid_t>(user);
  // The groups go first: once the user id is given up, the process may no longer have the right to
  // change them.
  if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
      setresuid(static_cast<uid_t>(user), static_cast<uid_t>(user), static_cast<uid_t>(user)) !=
          0) {
    _exit(126);
  }
}

}  // namespace

Background::Background(const std::string& program, const std::vector<std::string>& words,
                       const std::string& directory, const std::map<std::string, std::string>& env,
                       int user) {
  static int serial = 0;
  // The pid keeps test processes running side by side apart, the serial number the objects within
  // one of them.
  output_ = fs::temp_directory_path().string() + "/kitprune-background-" +
            std::to_string(getpid()) + "-" + std::to_string(++serial);
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Done after the chdir and the opens, so that these use the rights of the test process, which
    // `user` may lack.
    become(user);
    std::vector<char*> argv = argv_of(program, words);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

Background::~Background() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    kill(pid_, SIGCONT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::remove(output_.c_str());
}

bool Background::wait_for_stop_or_end() {
  if (reaped_) return false;
  int status = 0;
  // Without WUNTRACED, waitpid would not report a stop, and a child that stopped itself would keep
  // the test waiting for good.
  if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
  if (WIFSTOPPED(status)) return true;
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

bool Background::wait_until_stopped() { return wait_for_stop_or_end(); }

// Call this once a stop has been seen: a SIGCONT that reaches a running process is not saved up
// for its next stop.
bool Background::go_on_until_stopped() {
  if (reaped_) return false;
  kill(pid_, SIGCONT);
  return wait_for_stop_or_end();
}

// Each pass gets the process past one stop: one that is stopped now and will stop twice more is
// continued three times. If the end was already seen, the kept status comes back at once.
int Background::go_on_and_wait() {
  while (!reaped_) {
    kill(pid_, SIGCONT);
    wait_for_stop_or_end();
  }
  return status_;
}

std::vector<std::string> calls_of_a_clean_run(const std::vector<std::string>& words,
                                              const std::string& description) {
  const std::string directory = make_directory();
  // The log lies beside the directory, not in it, so it is not among the run's files and survives
  // the directory's removal.
  const std::string count = directory + ".count";
  Invocation invocation;
  invocation.program = fault_runner();
  invocation.words = words;
  invocation.sets = {{"qv3", description}};
  invocation.environment = {{"KITPRUNE_COUNT_FILE", count}};
  const Outcome outcome = run_in_directory(invocation, directory);
  remove_run_directory(directory);
  std::vector<std::string> calls;
  std::ifstream in(count);
  std::string line;
  // The first line is dropped, so calls[0] is the second line of the log. A run with a nonzero
  // status gives an empty list.
  std::getline(in, line);
  while (outcome.status == 0 && std::getline(in, line)) calls.push_back(line);
  std::remove(count.c_str());
  return calls;
}

int call_number(const std::vector<std::string>& calls, const std::string& operation, int n,
                const std::string& subject) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The added space keeps "sync" from matching "sync_directory_of". `n` is counted down last,
    // only on lines that match both ways: with "open a", "write a", "open b", the second "open" is
    // found at index 2 and gives 3.
    if (calls[i].rfind(operation + " ", 0) == 0 && calls[i].find(subject) != std::string::npos &&
        --n == 0) {
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

Files set_in(const std::string& directory, const std::string& base) {
  Files files;
  for (const auto& [name, bytes] : files_in(directory)) {
    // For base "qv3", "qv3.b01" has 3 + 4 characters and is stored as ".b01"; "qv3.b012" is too
    // long.
    if (name.rfind(base + ".b0", 0) == 0 && name.size() == base.size() + 4) {
      files[name.substr(base.size())] = bytes;
    }
  }
  return files;
}

Files result_of_removing(const std::string& description, const std::vector<std::string>& names,
                         bool in_place) {
  static std::map<std::string, Files> known;
  std::string key = description + (in_place ? "|in place|" : "|new base|");
  std::string input;
  // Names "A" and "B" add "A,B," to the key and make the input "A\nB\n", to which an empty line is
  // added below.
  for (const std::string& name : names) key += name + ",", input += name + "\n";
  if (const auto it = known.find(key); it != known.end()) return it->second;
  Invocation invocation;
  invocation.words = {"qv3", in_place ? "qv3" : "out"};
  invocation.input = input + "\n";
  invocation.sets = {{"qv3", description}};
  const std::string directory = make_directory();
  const Outcome outcome = run_in_directory(invocation, directory);
  Files files = outcome.status == 0 ? set_in(directory, in_place ? "qv3" : "out") : Files();
  remove_run_directory(directory);
  // An empty result from a failed run is kept too, so the same question does not start another
  // run.
  return known[key] = files;
}

int run_as(int user, const std::vector<std::string>& command, const std::string& directory,
           const std::string& input) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // While the child held its own copy of the write end, it would never see the end of its input.
    close(pipe_fds[1]);
    dup2(pipe_fds[0], 0);
    if (chdir(directory.c_str()) != 0) _exit(127);
    become(user);
    // `command` must hold at least the program's name; execvp looks it up in PATH.
    std::vector<std::string> rest(command.begin() + 1, command.end());
    std::vector<char*> argv = argv_of(command[0], rest);
    execvp(command[0].c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[0]);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(pipe_fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // This must come before the wait: a child that reads to the end of its input would otherwise
  // never finish.
  close(pipe_fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives this test process mounts of its own, so that the small file system is seen by it and
// its children only and goes away with it.
bool enter_private_mounts(std::string* why) {
  static int result = -1;
  static std::string reason;
  if (result < 0) {
    result = 1;
    if (unshare(CLONE_NEWNS) != 0) {
      result = 0;
      reason = std::string("unshare(CLONE_NEWNS) refused: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = 0;
      reason = std::string("making mounts private refused: ") + std::strerror(errno);
    }
  }
  *why = reason;
  return result == 1;
}

}  // namespace kitprune::testing
