// Scratch files: private record files in the current directory, named after their channel.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "records/channel_table.h"
#include "records/platform.h"
#include "records/record_file.h"
#include "run/console.h"

namespace kitprune {
namespace {

std::vector<std::string>& reserved_names() { return record_state().reserved_names; }

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether two names reach one file: the same file where both exist, else the same
// directory and the same last component.
bool same_file(const std::string& a, const std::string& b) {
  Platform& p = platform();
  FileInfo ia, ib;
  if (p.stat_path(a, true, &ia) == 0 && p.stat_path(b, true, &ib) == 0 && ia.exists() &&
      ib.exists()) {
    return ia.same_file_as(ib);
  }
  if (base_of(a) != base_of(b)) return false;
  std::string da, db;
  if (p.resolve_directory_of(a, &da) != 0 || p.resolve_directory_of(b, &db) != 0) {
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

// A scratch file that a killed run left: a regular file of one link that no live run
// holds locked. It goes while this process holds the lock, and only while it is still the
// file at the name.
void remove_if_left_over(const std::string& name) {
  Platform& p = platform();
  FileInfo seen;
  if (p.stat_path(name, false, &seen) != 0 || !seen.regular() || seen.links != 1) return;
  // A scratch name is never a name of either set; where it seems to be, it stays.
  if (reserved(name)) return;
  int fd = -1;
  if (p.open_no_follow(name, &fd) != 0) return;
  FileInfo opened, now;
  if (p.stat_open(fd, &opened) == 0 && opened.regular() && opened.links == 1 &&
      opened.same_file_as(seen) && p.lock_exclusive(fd) == 0 &&
      p.stat_path(name, false, &now) == 0 && now.regular() && now.links == 1 &&
      now.same_file_as(opened)) {
    p.remove(name);
  }
  p.close(fd);
}

// The message, and on standard error "NAME: scratch file: why".
bool cannot_open(const std::string& name, const std::string& why) {
  show_fixed_message(kCannotOpenScratchFile);
  report_reason(name + ": scratch file: " + why);
  return false;
}

// The scratch file name of a channel; false when the channel may have none.
bool scratch_name_of(int channel, std::string* name) {
  const bool from_environment = platform().get_environment(std::to_string(channel), name);
  if (!from_environment) *name = default_scratch_name(channel);
  // A scratch file is deleted at the end: it must never be a file of the sets.
  return !name->empty() && !(from_environment && reserved(*name));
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

bool create_scratch_file(int channel, int record_length) {
  act_on_interrupt();
  Platform& p = platform();
  if (channel < 0 || channel >= kChannelCount || record_length < 1) {
    return cannot_open("channel " + std::to_string(channel), "no such channel");
  }
  close_record_file(channel);
  std::string name;
  if (!scratch_name_of(channel, &name)) {
    return name.empty() ? cannot_open("variable " + std::to_string(channel), "the name is empty")
                        : cannot_open(name, "a file of the principal or output set");
  }
  // Made where nothing has the name, the file is new: regular, empty, of one link. Else
  // what is there is looked at, and whether something was there before tells that a failure
  // below may remove only what this call made or what it holds locked, never the file of a
  // live run.
  int fd = -1;
  FileInfo info;
  bool existed = false;
  int stat_error = 0;
  bool fresh = false;
  if (const int error = p.create_new(name, 0600, &fd); error == 0) {
    // Its identity, for the check after the lock.
    stat_error = p.stat_open(fd, &info);
    fresh = true;
  } else {
    if (error != EEXIST) return cannot_open(name, error_text(error));
    FileInfo before;
    existed = p.stat_path(name, false, &before) != 0 || before.exists();
    if (const int open_error = p.open_private(name, &fd); open_error != 0) {
      return cannot_open(name, error_text(open_error));
    }
    stat_error = p.stat_open(fd, &info);
  }
  const bool examined = stat_error == 0;
  bool usable = examined && info.regular() && info.links == 1;
  std::string why = !examined        ? error_text(stat_error)
                    : usable         ? ""
                    : info.regular() ? "has other names (hard links)"
                                     : "not a regular file";
  // The lock tells a leftover of an ended run from the scratch file of a live one.
  int lock_error = -1;
  if (usable) {
    lock_error = p.lock_exclusive(fd);
    usable = lock_error == 0;
    if (!usable) {
      why = lock_error == EWOULDBLOCK ? "in use by another run" : error_text(lock_error);
    }
  }
  // What a run that ended left there goes; a new file is empty already, and a file cut to
  // nothing would be written out when it is closed (ext4), although it is deleted unwritten.
  if (usable && info.size != 0) {
    if (const int error = p.truncate(fd, 0); error != 0) {
      usable = false;
      why = error_text(error);
    }
  }
  // A leftover removed by another run between the open and the lock is no longer at the
  // name: the name is not ours to use or remove.
  bool moved_away = false;
  if (usable && lock_error == 0) {
    FileInfo at_name;
    if (p.stat_path(name, false, &at_name) == 0 &&
        (!at_name.exists() || !at_name.same_file_as(info))) {
      usable = false;
      moved_away = true;
      why = "removed by another run";
    }
  }
  if (!usable) {
    const bool made_here = !existed && (!examined || info.regular()) && lock_error != EWOULDBLOCK;
    if (!moved_away && (lock_error == 0 || made_here)) p.remove(name);
    p.close(fd);
    return cannot_open(name, why);
  }
  // Registered before the channel opens, so every end of the process removes the file.
  register_record_end_action();
  RecordFile& f = open_channel(channel, fd, name, record_length, 0);
  f.scratch = true;
  const RecordState& state = record_state();
  f.write_early =
      std::find(state.final_scratch_channels.begin(), state.final_scratch_channels.end(),
                channel) != state.final_scratch_channels.end() &&
      info.device == state.final_scratch_device;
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
  if (!scratch_name_of(to, &name)) return false;
  // Never over another file: the name was given up a moment ago, and what has it now is not
  // ours to delete.
  if (platform().rename_noreplace(f->name, name) != 0) return false;
  f->name = name;
  move_channel(from, to);
  return true;
}

}  // namespace

void expect_final_scratch_files(std::initializer_list<int> channels, const std::string& set_path) {
  RecordState& state = record_state();
  state.final_scratch_channels.assign(channels.begin(), channels.end());
  // The device of the set's directory: only a scratch file on it can be renamed into it.
  const std::string directory = directory_part(set_path);
  FileInfo info;
  if (platform().stat_path(directory.empty() ? "." : directory, true, &info) != 0 ||
      !info.exists()) {
    state.final_scratch_channels.clear();
  }
  state.final_scratch_device = info.device;
}

bool replace_scratch_copy(int scratch, int temporary, int record_length) {
  close_record_file(scratch, Disposition::remove);
  // The temporary copy takes the scratch copy's name; where it cannot, a new scratch copy is
  // made and filled from it.
  if (move_scratch_file(temporary, scratch)) return true;
  if (!create_scratch_file(scratch, record_length)) return false;
  if (copy_records(temporary, 1, scratch, 1, -1) != 0) return false;
  close_record_file(temporary, Disposition::remove);
  return true;
}

void remove_stale_scratch_files() {
  Platform& p = platform();
  for (int channel :
       {kApplicationsScratch, kCommandsScratch, kApplicationsTemporary, kCommandsTemporary}) {
    std::string name;
    if (p.get_environment(std::to_string(channel), &name)) {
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
