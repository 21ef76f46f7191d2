// A failed system call on one file as the program tells it: the errno value, the file and
// what was being done to it. One value gives both lines a failure shows: the message on
// standard output and the reason on standard error.
#ifndef KITPRUNE_PLATFORM_FAILURE_H_
#define KITPRUNE_PLATFORM_FAILURE_H_

#include <string>

#include "platform/platform.h"

namespace kitprune {

// "Input/output error: writing out.b01", or without an action "Input/output error: out.b01".
inline std::string failed_on(int error, const std::string& action, const std::string& file) {
  std::string text = error_text(error);
  text.append(": ").append(action).append(" ").append(file);
  return text;
}
inline std::string failed_on(int error, const std::string& file) {
  std::string text = error_text(error);
  text.append(": ").append(file);
  return text;
}

struct FileFailure {
  int error = 0;
  std::string action;  // "writing", "closing", "deleting"
  std::string file;

  std::string message() const { return failed_on(error, action, file); }
  // "out.b01: Input/output error"
  std::string reason() const {
    std::string text = file;
    text.append(": ").append(error_text(error));
    return text;
  }
};

}  // namespace kitprune

#endif  // KITPRUNE_PLATFORM_FAILURE_H_
