// Scratch files: private record files in the current directory, named after their channel.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"
#include "records/channel_table.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "records/staged_files.h"

namespace kitprune {
namespace {

std::vector<std::string>& reserved_names() { return record_state().reserved_names; }

// Whether two names reach one file: the same file where both exist, else the same
// directory and the same last component.
bool same_file(const std::string& a, const std::string& b) {
  FileInfo ia, ib;
  if (directories().stat_path(a, true, &ia) == 0 && directories().stat_path(b, true, &ib) == 0 &&
      ia.exists() && ib.exists()) {
    return ia.same_file_as(ib);
  }
  if (last_part(a) != last_part(b)) return false;
  std::string da, db;
  if (directories().resolve_directory_of(a, &da) != 0 ||
      directories().resolve_directory_of(b, &db) != 0) {
    return false;
  }
  return da == db;
}

bool reserved(const std::string& name) {
  for (const std::string& r : reserved_names()) {
    if (same_file(name, r)) return true;
  }
  return false;
}

// The names at which this run made scratch files.
std::vector<std::string>& used_names() { return record_state().used_scratch_names; }

// The names at which this run made a new file where there was none: no run's leftover stood
// there, and this run removes its own file.
std::vector<std::string>& fresh_names() { return record_state().fresh_scratch_names; }

// "FOR040" for channel 40.
std::string default_scratch_name(int channel) {
  char fixed[16];
  std::snprintf(fixed, sizeof fixed, "FOR%03d", channel);
  return fixed;
}

bool among(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A scratch file that a killed run left: a regular file of one link, of this user's, that no
// live run holds locked. It goes while this process holds the lock, and only while it is
// still the file at the name.
void remove_if_left_over(const std::string& name) {
  FileInfo seen;
  if (directories().stat_path(name, false, &seen) != 0 || !seen.regular() || seen.links != 1)
    return;
  // A scratch name is never a name of either set, nor any set's hidden one; where it seems to
  // be, it stays.
  if (reserved(name) || has_hidden_set_name_form(name)) return;
  // Another user's file is no run's leftover of this user's, whatever its name.
  if (seen.owner != process_control().user_id()) return;
  int fd = -1;
  if (file_system().open_no_follow(name, &fd) != 0) return;
  FileInfo opened, now;
  if (file_system().stat_open(fd, &opened) == 0 && opened.regular() && opened.links == 1 &&
      opened.owner == process_control().user_id() && opened.same_file_as(seen) &&
      file_locks().lock_exclusive(fd) == 0 && directories().stat_path(name, false, &now) == 0 &&
      now.regular() && now.links == 1 && now.same_file_as(opened)) {
    directories().remove(name);
  }
  file_system().close(fd);
}

// A name that is taken may be made free for a new scratch file only where the user's own
// regular file of one link stands there, which no live run holds: a leftover of a killed
// run, or a file the user named for the purpose. It is removed, never used: a process that
// opened it before keeps only the old file. Anything else stays, and the failure says what.
// The file is judged by a descriptor of it, and removed only while the name still leads to it.
Status clear_own_leftover(const std::string& name) {
  FileInfo seen;
  if (const int error = directories().stat_path(name, false, &seen); error != 0) {
    return Status(error, "", name);
  }
  if (!seen.exists()) return Status();
  const unsigned self = process_control().user_id();
  const auto usable = [self](const FileInfo& info) {
    return info.regular() && info.links == 1 && info.owner == self;
  };
  // Nothing but a regular file is ever opened: a FIFO or a device is not even touched.
  if (!usable(seen)) {
    return Status::in_words("the name is taken by " + what_stands(seen), name);
  }
  int fd = -1;
  if (const int error = file_system().open_no_follow(name, &fd); error != 0) {
    return Status(error, "", name);
  }
  FileInfo opened;
  Status cleared;
  if (const int error = file_system().stat_open(fd, &opened); error != 0) {
    cleared = Status(error, "", name);
  } else if (!usable(opened) || !opened.same_file_as(seen)) {
    cleared = Status::in_words("the name is taken by " + what_stands(opened), name);
  } else if (const int lock_error = file_locks().lock_exclusive(fd); lock_error != 0) {
    // The lock tells a leftover of an ended run from the scratch file of a live one.
    cleared = lock_error == EWOULDBLOCK ? Status::in_words("in use by another run", name)
                                        : Status(lock_error, "", name);
  } else {
    FileInfo now;
    if (directories().stat_path(name, false, &now) != 0 || !now.same_file_as(opened)) {
      cleared = Status::in_words("removed by another run", name);
    } else if (const int error = directories().remove(name); error != 0 && error != ENOENT) {
      cleared = Status(error, "", name);
    }
  }
  file_system().close(fd);
  return cleared;
}

// The message, and on standard error "NAME: scratch file: why".
bool cannot_open(const std::string& name, const std::string& why) {
  show_fixed_message(kCannotOpenScratchFile);
  report_reason(name + ": scratch file: " + why);
  return false;
}

// Why no scratch file can be made at `name`: where its directory takes no new name, the
// directory is named (the current directory, for a name without one), with the user.
std::string creation_refused(const std::string& name, int error) {
  const std::string part = directory_part(name);
  const std::string directory =
      part.empty() ? "." : (part == "/" ? part : part.substr(0, part.size() - 1));
  const std::string what =
      directory == "." ? directory_named(directory) : "the directory " + directory;
  const int refused = directories().may_write(directory);
  if (refused == EROFS || error == EROFS) return what + " is on a read-only file system";
  if (refused == EACCES || refused == EPERM) {
    return user_named(process_control().user_id()) + " may not write " + what;
  }
  if (error == ENOSPC || error == EDQUOT) return what + ": " + error_text(error);
  return error_text(error);
}

// Why a name from the environment may not be a scratch file's, or "": a scratch file is
// deleted at the end, so it must never be a file of the sets, nor a hidden file of any set's
// transaction (its generation, staging, record or lock), wherever the name leads.
std::string refused_scratch_name(const std::string& name) {
  if (reserved(name)) return "a file of the principal or output set";
  if (has_hidden_set_name_form(name)) {
    return "a hidden file of a file set (its generation, staging, record or lock)";
  }
  return "";
}

// The scratch file name of a channel; a failure, of the name or of the variable that gives
// an empty one, where the channel may have none.
Status scratch_name_of(int channel, std::string* name) {
  const bool from_environment = process_control().get_environment(std::to_string(channel), name);
  if (!from_environment) *name = default_scratch_name(channel);
  if (name->empty())
    return Status::in_words("the name is empty", "variable " + std::to_string(channel));
  return Status::in_words(from_environment ? refused_scratch_name(*name) : "", *name);
}

}  // namespace

void forget_reserved_file_names() {
  reserved_names().clear();
  used_names().clear();
  fresh_names().clear();
}

void reserve_file_name(const std::string& name) {
  const std::size_t first = name.find_first_not_of(' ');
  if (first != std::string::npos) reserved_names().push_back(name.substr(first));
}

namespace {

// Locks the scratch file just made at `name`, open on fd, while it is still the file at the
// name: "", or why it is not this run's to use, with the file removed (where the name still
// leads to it) and fd closed.
std::string hold_new_file(const std::string& name, int fd) {
  FileInfo info;
  std::string why;
  if (const int error = file_system().stat_open(fd, &info); error != 0) {
    why = error_text(error);
  } else if (const int lock_error = file_locks().lock_exclusive(fd); lock_error != 0) {
    // Another run took it for a leftover, and holds it while it removes it.
    why = lock_error == EWOULDBLOCK ? "in use by another run" : error_text(lock_error);
  } else if (FileInfo at_name; directories().stat_path(name, false, &at_name) == 0 &&
                               (!at_name.exists() || !at_name.same_file_as(info))) {
    // Removed by another run between the create and the lock: the name is no longer ours to
    // use or remove.
    why = "removed by another run";
  }
  if (!why.empty()) {
    // Removed while the name still leads to it (or where it could not even be looked at,
    // just made).
    FileInfo at_name;
    if (!info.exists() ||
        (directories().stat_path(name, false, &at_name) == 0 && at_name.same_file_as(info))) {
      directories().remove(name);
    }
    file_system().close(fd);
  }
  return why;
}

}  // namespace

bool create_scratch_file(int channel, int record_length) {
  act_on_interrupt();
  if (channel < 0 || channel >= kChannelCount || record_length < 1) {
    return cannot_open("channel " + std::to_string(channel), "no such channel");
  }
  close_record_file(channel);
  std::string name;
  if (const Status named = scratch_name_of(channel, &name); !named.ok()) {
    return cannot_open(named.file, named.why);
  }
  // Always a new file, made by this call, mode 0600: no process of another user can open it,
  // and a failure below removes only it. A leftover of the user's own at the name makes way
  // for it once; anything else there is refused.
  int fd = -1;
  bool fresh = true;
  for (int attempt = 1;; ++attempt) {
    const int error = file_system().create_new(name, 0600, &fd);
    if (error == 0) break;
    if (error != EEXIST) return cannot_open(name, creation_refused(name, error));
    if (attempt == 2) return cannot_open(name, "made anew by another process");
    if (const Status cleared = clear_own_leftover(name); !cleared.ok()) {
      return cannot_open(name, cleared.said());
    }
    fresh = false;
  }
  if (const std::string why = hold_new_file(name, fd); !why.empty()) return cannot_open(name, why);
  RecordFile& f = open_channel(channel, fd, name, record_length, 0);
  f.scratch = true;
  if (!among(used_names(), name)) used_names().push_back(name);
  if (fresh && !among(fresh_names(), name)) fresh_names().push_back(name);
  return true;
}

namespace {

// The scratch file open on channel `from` takes the name of channel `to`'s scratch file
// (which must be closed and its file gone) and becomes that channel's, with its lock and
// its records; `from` is closed. False, with nothing changed and nothing shown, where the
// name cannot be taken so (something has it, another file system).
bool move_scratch_file(int from, int to) {
  act_on_interrupt();
  RecordFile* f = channel_file(from);
  if (f == nullptr || !f->scratch || to < 0 || to >= kChannelCount || channel_file(to) != nullptr) {
    return false;
  }
  std::string name;
  if (!scratch_name_of(to, &name).ok()) return false;
  // Never over another file: the name was given up a moment ago, and what has it now is not
  // ours to delete.
  if (directories().rename_noreplace(f->name, name) != 0) return false;
  f->name = name;
  move_channel(from, to);
  return true;
}

}  // namespace

bool replace_scratch_copy(int scratch, int temporary, int record_length) {
  close_record_file(scratch, Disposition::remove);
  // A temporary copy that is a lent file (a staging file of the output set) becomes the
  // scratch copy as it is; one in the current directory takes the scratch copy's name, or
  // where it cannot, a new scratch copy is made and filled from it.
  if (const RecordFile* t = channel_file(temporary); t != nullptr && t->lent != nullptr) {
    move_channel(temporary, scratch);
    return true;
  }
  if (move_scratch_file(temporary, scratch)) return true;
  if (!create_scratch_file(scratch, record_length)) return false;
  if (copy_records(temporary, 1, scratch, 1, -1) != 0) return false;
  close_record_file(temporary, Disposition::remove);
  return true;
}

namespace {

// Process setup, not run state: a reset leaves it.
bool& scratch_leftovers_stay() {
  static bool stay = false;
  return stay;
}

}  // namespace

void leave_scratch_leftovers(bool leave) { scratch_leftovers_stay() = leave; }

void remove_stale_scratch_files() {
  if (scratch_leftovers_stay()) return;
  for (int channel :
       {kApplicationsScratch, kCommandsScratch, kApplicationsTemporary, kCommandsTemporary}) {
    std::string name;
    if (process_control().get_environment(std::to_string(channel), &name)) {
      // A name of the user's choosing may be a file of the user's: only where this run
      // made its own scratch file is a leftover there one of a run.
      if (!among(used_names(), name)) continue;
    } else {
      name = default_scratch_name(channel);
    }
    if (!name.empty() && !among(fresh_names(), name)) remove_if_left_over(name);
  }
}

}  // namespace kitprune
