// End-to-end runs of a built program. Each run gets a fresh temporary directory as its
// current directory, holding the files that the test places there first; the exact
// standard output, how the process ended and the directory's files afterwards come back,
// and the directory is removed.
#ifndef KITPRUNE_TESTS_HARNESS_H_
#define KITPRUNE_TESTS_HARNESS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kitprune::testing {

// The program under test: KITPRUNE_BINARY, as the build gives it.
const std::string& default_program();

// A file set to place before the run: the files of `description` (the format of
// tools/reading/set_description.h) under the base name `base`.
struct PlacedSet {
  std::string base;
  std::string description;
};

struct Invocation {
  std::vector<std::string> words;  // the command line after the program's name
  std::string input;               // standard input, through a pipe that ends after it
  bool no_input = false;           // standard input closed: the program has no descriptor 0
  bool hold_input_open = false;    // the pipe does not end after `input` (until the program does)
  // Variables set for the program (nullopt: removed); all others are inherited.
  std::map<std::string, std::optional<std::string>> environment;
  std::vector<PlacedSet> sets;
  std::map<std::string, std::string> files;  // more files: name (may hold "/") -> bytes
  // Once standard output holds `signal_after` (at once when empty), `signal` is sent.
  int signal = 0;
  std::string signal_after;
  std::string program = default_program();
  int timeout_seconds = 30;     // then the program is killed and timed_out is set
  bool keep_directory = false;  // leave the directory for a look after a failure
  // Standard output: a pipe read into Outcome::output, unless one of these is given.
  std::string output_file;     // a file opened for writing ("/dev/full"); nothing is read
  bool output_closed = false;  // a pipe whose reading end is closed before the program starts
  // An unprivileged run: the directory and everything placed in it are given to this user
  // and group, and the program runs as them with no other groups (the harness runs as root).
  int user = -1;
  int group = -1;
  // Called with the directory after the files are placed, before the program starts.
  std::function<void(const std::string& directory)> prepare;
};

struct Outcome {
  std::string output;  // standard output, exact bytes
  std::string errors;  // standard error (a sanitizer's report lands here)
  int status = -1;     // the exit status 0-255, or -1 when the program did not exit
  int signal = 0;      // the signal that ended the program, 0 when it exited
  bool timed_out = false;
  // The directory afterwards: regular files by name relative to it ("sub/x" inside a
  // subdirectory), hidden ones included; directories and anything that is not a regular
  // file are listed in other_entries.
  std::map<std::string, std::string> files;
  std::vector<std::string> other_entries;
  // The files of each sound kept generation (.BASE.EXT.kitprune-prev and the description
  // .BASE.kitprune-prev), taken out of `files`: those whose description parses, whose kept
  // files are the ones it names (device, inode, size), of one link and not writable by group
  // or others, and with no file at a generation name that it does not name. Anything else
  // stays in `files`, where a test sees it as any other file left behind.
  std::map<std::string, std::string> generation;
  std::string directory;  // where the run took place
  std::string failure;    // why the harness could not run the program; empty when it ran
};

// Takes the files of each sound kept generation (see Outcome::generation) out of `files`
// (names relative to `directory`) and gives them.
std::map<std::string, std::string> take_sound_generations(
    const std::string& directory, std::map<std::string, std::string>* files);

// Runs invocation.program in a fresh directory and gives what happened.
Outcome run_in_fresh_directory(const Invocation& invocation);
// The same in an existing directory (one kept from an earlier run), which stays.
Outcome run_in_directory(const Invocation& invocation, const std::string& directory);
// Removes a directory that a run kept.
void remove_run_directory(const std::string& directory);

// The written files of a described set under a base name (name -> bytes); a bad
// description is a test failure and gives an empty map.
std::map<std::string, std::string> set_files(const std::string& base,
                                             const std::string& description);

}  // namespace kitprune::testing

#endif  // KITPRUNE_TESTS_HARNESS_H_
