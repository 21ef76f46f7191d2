// The runs of the kitset binary that the tests of its verbs share: a run that says nothing
// on standard error, a refused one, and records and lines spelled out.
#ifndef KITPRUNE_TOOLS_TESTS_KITSET_RUNS_H_
#define KITPRUNE_TOOLS_TESTS_KITSET_RUNS_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace kitprune::testing {

inline std::string rec(const std::string& text, std::size_t length) {
  return text + std::string(length - text.size(), ' ');
}

inline std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out.append(item).append("\n");
  return out;
}

// A kitset run that must say nothing on standard error.
inline Outcome kitset(const std::vector<std::string>& words,
                      const std::vector<PlacedSet>& sets = {},
                      const std::map<std::string, std::string>& files = {}) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = words;
  invocation.sets = sets;
  invocation.files = files;
  Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  return outcome;
}

// A kitset run that is refused: nothing on standard output, one line on standard error
// (given here without "kitset: " and the LF), status 2.
inline void expect_refusal(const std::vector<std::string>& words, const std::string& reason,
                           const std::vector<PlacedSet>& sets = {},
                           const std::map<std::string, std::string>& files = {}) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = words;
  invocation.sets = sets;
  invocation.files = files;
  const Outcome outcome = run_in_fresh_directory(invocation);
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "kitset: " + reason + "\n");
  EXPECT_EQ(outcome.status, 2);
}

// A small set of one application, command and menu.
inline const std::string kSmallDescription =
    "app 7 EDITOR  Text editor\n"
    "cmd EDIT/X 25 7 text=\"Edit a file\"\n"
    "menu MAIN Main menu\n";

// A set of three applications with their commands, and commands and menus of no
// application, that a run can prune in many ways.
inline const std::string kPrunableSet =
    "b01 CATALOGUE\n"
    "app 7 EDITOR\n"
    "app 12 MAILER\n"
    "app 9 PRINTER\n"
    "cmd EDIT 25 7\n"
    "cmd MAIL 25 12\n"
    "cmd EDITLINE 26 7\n"
    "cmd MAILSEND 26 12\n"
    "cmd PRINT 25 9\n"
    "cmd DIR/A 2\n"
    "cmd DIR/B 2\n"
    "cmd COPY 4 7\n"
    "menu EDIT\n"
    "menu PRINTING\n"
    "menu MAIN\n";

}  // namespace kitprune::testing

#endif  // KITPRUNE_TOOLS_TESTS_KITSET_RUNS_H_
