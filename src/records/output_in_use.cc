// Whether another process holds the output binary files.
#include "console/console.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "records/record_file.h"

namespace kitprune {

bool output_files_in_use(std::string_view base_name) {
  act_on_interrupt();
  const std::string path = set_file_path(base_name, "b03");
  FileInfo info;
  if (const int error = directories().stat_path(path, true, &info); error != 0) {
    report_reason(Status(error, "", path).reason());
    error_stop("IO", 9, "cannot examine " + path);
  }
  if (!info.exists()) return false;
  int handle = -1;
  bool held = false;
  const Status claimed = file_locks().claim_exclusive(path, &handle, &held, true);
  if (held) {
    file_locks().release_exclusive(handle);
    return false;
  }
  show_fixed_message(kOutputFilesInUse);
  // A set this user cannot write is refused for that, whatever holds it: the run's own
  // descriptors of a set it could not lock among them, which are no other process.
  if (const std::string refusal = set_write_refusal(base_name); !refusal.empty()) {
    report_reason(refusal);
    return true;
  }
  // Where the check could not tell, the file counts as in use all the same; the reason then
  // says why it could not tell, and claims no holder that nobody saw.
  report_reason(path + ": " + (claimed.why.empty() ? "in use by another process" : claimed.why));
  return true;
}

}  // namespace kitprune
