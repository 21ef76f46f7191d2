// Whether a set can be written where it stands, and how a refusal names who and what.
#include <cerrno>

#include "console/console.h"
#include "platform/platform.h"
#include "records/record_file.h"
#include "records/set_names.h"

namespace kitprune {

std::string user_named(unsigned user) {
  const std::string name = process_control().user_name(user);
  const std::string number = std::to_string(user);
  return name.empty() ? "user " + number : "user " + name + " (uid " + number + ")";
}

std::string directory_named(const std::string& directory) {
  if (directory != ".") return directory;
  std::string absolute;
  if (directories().resolve_directory_of("./x", &absolute) != 0) return "the current directory";
  return "the current directory (" + absolute + ")";
}

namespace {

// "SUBJECT: why" for a path the system would not let this user write (error from
// may_write); `what` names the path as the subject sees it ("it", "its directory D").
std::string write_refused(const std::string& subject, const std::string& what, int error) {
  if (error == EROFS) return subject + ": " + what + " is on a read-only file system";
  if (error == EACCES || error == EPERM) {
    return subject + ": " + user_named(process_control().user_id()) + " may not write " + what;
  }
  return subject + ": " + what + ": " + error_text(error);
}

}  // namespace

std::string set_write_refusal(std::string_view base_name) {
  const std::string set = set_path_of(base_name);
  const std::string part = directory_part(set);
  const std::string directory = part.empty() ? "." : part.substr(0, part.size() - 1);
  const std::string place = directory.empty() ? "/" : directory;
  // The staging files are made and the names replaced in the directory.
  if (const int error = directories().may_write(place); error != 0 && error != ENOENT) {
    return write_refused(set, place == "." ? directory_named(place) : "its directory " + place,
                         error);
  }
  for (const SetMember& member : kSetMembers) {
    const std::string path = set_file_path(base_name, member.extension);
    FileInfo info;
    // A link at a name is replaced by the file, whatever it leads to.
    if (directories().stat_path(path, false, &info) != 0 || !info.regular()) continue;
    // A file of another user is replaced only where the system lets this user write it; the
    // user's own files are hers to replace (a file without write bits the run refuses later).
    if (info.owner == process_control().user_id()) continue;
    if (const int error = directories().may_write(path); error != 0 && error != ENOENT) {
      return write_refused(path, "it", error);
    }
  }
  return "";
}

}  // namespace kitprune
