// kitprune at a real terminal: the program runs in a tmux pane of a fixed size, keys are
// typed into it and the screen is read back, as a person at the keyboard would see it.
// Each test has its own tmux server (a private socket) and a fresh directory with a set.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/processes.h"

namespace kitprune::testing {
namespace {

constexpr const char* kApplicationPrompt = " Name of application you want remove (case sensitive):";

const std::string kSet =
    "app 7 EDITOR text editor\n"
    "app 12 MAILER mail in and out\n"
    "cmd EDIT 25 7\n"
    "cmd MAIL 25 12\n"
    "cmd HELP 1\n"
    "menu MAIN\n";

std::string shell_quoted(const std::string& word) {
  std::string q = "'";
  for (const char c : word) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs a shell command line; gives its standard output and sets *status.
std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

bool tmux_available() {
  int status = 0;
  shell("command -v tmux", &status);
  return status == 0;
}

std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed; the terminal tests need it";
    char templ[] = "/tmp/kitprune-terminal-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    directory_ = templ;
    socket_ = "kitprune-terminal-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const auto& [name, bytes] : set_files("qv3", kSet)) {
      std::ofstream(directory_ + "/" + name, std::ios::binary) << bytes;
    }
  }

  void TearDown() override {
    if (socket_.empty()) return;
    tmux("kill-server");
    for (const std::string& name : directory_names(directory_)) {
      unlink((directory_ + "/" + name).c_str());
    }
    rmdir(directory_.c_str());
  }

  std::string tmux(const std::string& arguments, int* status = nullptr) {
    std::string line = "tmux -L ";
    line.append(shell_quoted(socket_)).append(" ").append(arguments);
    return shell(line, status);
  }

  // Starts the program in a 100x40 pane; when it ends, the pane shows "[exit N]".
  void start(const std::vector<std::string>& words) {
    // Each session gets a server of its own: a server that was just told to end may still
    // hold its socket for a moment.
    socket_ = socket_.substr(0, socket_.rfind('#')) + "#" + std::to_string(++sessions_);
    std::string command = shell_quoted(default_program());
    for (const std::string& word : words) command.append(" ").append(shell_quoted(word));
    command.append("; echo \"[exit $?]\"; exec sleep 600");
    std::string arguments = "-f /dev/null new-session -d -s run -x 100 -y 40 -c ";
    arguments.append(shell_quoted(directory_)).append(" ").append(shell_quoted(command));
    int status = 0;
    const std::string said = tmux(arguments, &status);
    ASSERT_EQ(status, 0) << said;
  }

  std::string screen() { return tmux("capture-pane -p -J -t run"); }

  // Waits until the screen holds `text` (at most 10 s) and gives the screen.
  std::string wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string shown;
    while (std::chrono::steady_clock::now() < deadline) {
      shown = screen();
      if (shown.find(text) != std::string::npos) return shown;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the screen never showed [" << text << "]; it shows:\n" << shown;
    return shown;
  }

  // Waits until `text` is on the screen `times` times (at most 10 s).
  std::string wait_for_count(const std::string& text, int times) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string shown = screen();
    while (count_of(shown, text) < times && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      shown = screen();
    }
    EXPECT_EQ(count_of(shown, text), times) << shown;
    return shown;
  }

  // Types text literally, then Enter.
  void type_line(const std::string& text) {
    if (!text.empty()) tmux("send-keys -t run -l " + shell_quoted(text));
    tmux("send-keys -t run Enter");
  }
  void press(const std::string& key) { tmux("send-keys -t run " + key); }

  // Occurrences of `text` on the screen.
  static int count_of(const std::string& shown, const std::string& text) {
    int n = 0;
    for (std::size_t at = shown.find(text); at != std::string::npos;
         at = shown.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  void expect_no_scratch_or_staging_files() {
    const Files kept = generation_in(directory_);  // what a commit keeps, no leftover
    for (const std::string& name : directory_names(directory_)) {
      if (kept.count(name) != 0) continue;
      EXPECT_NE(name.rfind("FOR0", 0), 0u) << "scratch file left: " << name;
      EXPECT_EQ(name.find("kitprune"), std::string::npos) << "staging file left: " << name;
    }
  }

  std::string directory_;
  std::string socket_;
  int sessions_ = 0;
};

TEST_F(TerminalTest, PromptsAppearBeforeTypingAndEnterTakesTheDefaults) {
  start({});
  // Nothing typed yet: the prompt must already be on the screen, cursor behind "]:".
  std::string shown = wait_for(" Name without extension of principal binary files[qv3]:");
  EXPECT_EQ(count_of(shown, "Output binary files"), 0) << shown;
  type_line("");
  wait_for(" Name without extension of output binary files:[qv3]:");
  type_line("");
  shown = wait_for(kApplicationPrompt);
  EXPECT_NE(shown.find("# kitprune V.1.0 #"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Principal binary files qv3.b0#"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Output binary files qv3.b0#"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EDITOR"), std::string::npos) << shown;
  EXPECT_NE(shown.find("MAILER"), std::string::npos) << shown;
  const std::string b01_before = file_bytes(directory_ + "/qv3.b01");
  // Enter at the application prompt removes nothing and ends the run normally.
  type_line("");
  wait_for("[exit 0]");
  EXPECT_EQ(file_bytes(directory_ + "/qv3.b01"), b01_before);
  expect_no_scratch_or_staging_files();
}

TEST_F(TerminalTest, NameTypedWrongThenRightRemovesTheApplication) {
  start({});
  wait_for("files[qv3]:");
  type_line("");
  wait_for("output binary files:[qv3]:");
  type_line("out");
  wait_for(kApplicationPrompt);
  // Case counts: "editor" names nothing, and the list comes back with both applications.
  type_line("editor");
  std::string shown = wait_for_count(kApplicationPrompt, 2);
  EXPECT_EQ(count_of(shown, "   7EDITOR"), 2) << shown;
  EXPECT_FALSE(std::ifstream(directory_ + "/out.b01").good()) << "output written too early";
  type_line("EDITOR");
  // The third list holds MAILER alone.
  shown = wait_for_count(kApplicationPrompt, 3);
  EXPECT_EQ(count_of(shown, "   7EDITOR"), 2) << shown;
  EXPECT_EQ(count_of(shown, "  12MAILER"), 3) << shown;
  type_line("");
  wait_for("[exit 0]");
  const std::string out_b01 = file_bytes(directory_ + "/out.b01");
  EXPECT_EQ(out_b01.size(), 82u);
  EXPECT_NE(out_b01.find("MAILER"), std::string::npos);
  EXPECT_EQ(out_b01.find("EDITOR"), std::string::npos);
  expect_no_scratch_or_staging_files();
}

TEST_F(TerminalTest, CtrlCOrCtrlBackslashAtTheApplicationPromptStopsTheRun) {
  // Core files allowed, so that a Ctrl-\ that dumped one would leave it to be seen.
  rlimit saved{};
  getrlimit(RLIMIT_CORE, &saved);
  rlimit allowed = saved;
  allowed.rlim_cur = allowed.rlim_max;
  setrlimit(RLIMIT_CORE, &allowed);
  struct Case {
    std::string key;
    std::string line;
  };
  const Case cases[] = {
      {"C-c", "*ERR* KO-02 interrupted by SIGINT"},
      {"'C-\\'", "*ERR* KO-02 interrupted by SIGQUIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    start({"qv3", "out"});
    wait_for(kApplicationPrompt);
    press(c.key);
    const std::string shown = wait_for("[exit 255]");
    EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
    EXPECT_FALSE(std::ifstream(directory_ + "/out.b01").good());
    expect_no_scratch_or_staging_files();
    for (const std::string& name : directory_names(directory_)) {
      EXPECT_EQ(name.find("core"), std::string::npos) << "core file left: " << name;
    }
    tmux("kill-server");
  }
  setrlimit(RLIMIT_CORE, &saved);
}

TEST_F(TerminalTest, CtrlDAtAPromptIsTheEndOfFileError) {
  struct Case {
    std::vector<std::string> words;
    std::string prompt;
  };
  const Case cases[] = {
      {{}, "files[qv3]:"},
      {{"qv3", "out"}, kApplicationPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    start(c.words);
    wait_for(c.prompt);
    press("C-d");
    const std::string shown = wait_for("[exit 255]");
    EXPECT_NE(shown.find("*ERR* IO-09 end of file on standard input"), std::string::npos) << shown;
    expect_no_scratch_or_staging_files();
    tmux("kill-server");
  }
}

}  // namespace
}  // namespace kitprune::testing
