// What went wrong, as the program tells it: the errno value, the file and what was being done
// to it, or the words where no errno value says it. One value gives both lines a failure
// shows, the message on standard output and the reason on standard error, and is what a
// failing step hands up through the layers.
#ifndef KITPRUNE_PLATFORM_FAILURE_H_
#define KITPRUNE_PLATFORM_FAILURE_H_

#include <string>
#include <utility>

namespace kitprune {

// The system's own words for an errno value.
std::string error_text(int error);

struct Status {
  Status() = default;
  Status(int error_value, std::string doing, std::string of, std::string words = "")
      : error(error_value), action(std::move(doing)), file(std::move(of)), why(std::move(words)) {}

  int error = 0;       // the errno value, 0 where none
  std::string action;  // "writing", "closing", "deleting"; "" for none
  std::string file;
  std::string why;  // words that say it instead of the errno's text: "cut short"

  // A failure said in words, of the file `of` or of nothing named.
  static Status in_words(std::string words, std::string of = "") {
    return Status(0, "", std::move(of), std::move(words));
  }

  bool ok() const { return error == 0 && why.empty(); }

  // "Input/output error: writing out.b01", or without an action "Input/output error: out.b01";
  // said in words, the same as the reason.
  std::string message() const {
    if (ok()) return "";
    if (!why.empty()) return reason();
    std::string text = error_text(error);
    text.append(": ");
    if (!action.empty()) text.append(action).append(" ");
    return text.append(file);
  }
  // "out.b01: Input/output error", or "out.b01: cut short"; the words alone without a file.
  // Each is "" for no failure.
  std::string reason() const {
    if (ok()) return "";
    if (file.empty()) return said();
    std::string text = file;
    return text.append(": ").append(said());
  }
  // What went wrong, naming nothing: "Input/output error", "cut short".
  std::string said() const {
    if (ok()) return "";
    return why.empty() ? error_text(error) : why;
  }
};

inline std::string failed_on(int error, const std::string& action, const std::string& file) {
  return Status(error, action, file).message();
}
inline std::string failed_on(int error, const std::string& file) {
  return Status(error, "", file).message();
}

}  // namespace kitprune

#endif  // KITPRUNE_PLATFORM_FAILURE_H_
