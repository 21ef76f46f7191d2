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

std::vector<std::string>& reserved_names() {
  static std::vector<std::string> names;
  return names;
}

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
    return ia.device == ib.device && ia.inode == ib.inode;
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
std::vector<std::string>& used_names() {
  static std::vector<std::string> names;
  return names;
}

bool same_identity(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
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
      same_identity(opened, seen) && p.lock_exclusive(fd) == 0 &&
      p.stat_path(name, false, &now) == 0 && now.regular() && now.links == 1 &&
      same_identity(now, opened)) {
    p.remove(name);
  }
  p.close(fd);
}

bool cannot_open() {
  show_fixed_message(kCannotOpenScratchFile);
  return false;
}

}  // namespace

void forget_reserved_file_names() {
  reserved_names().clear();
  used_names().clear();
}

void reserve_file_name(const std::string& name) {
  const std::size_t first = name.find_first_not_of(' ');
  if (first != std::string::npos) reserved_names().push_back(name.substr(first));
}

bool create_scratch_file(int channel, int record_length) {
  act_on_interrupt();
  Platform& p = platform();
  if (channel < 0 || channel >= kChannelCount || record_length < 1) return cannot_open();
  close_record_file(channel);
  std::string name;
  const bool from_environment = p.get_environment(std::to_string(channel), &name);
  if (!from_environment) {
    char fixed[8];
    std::snprintf(fixed, sizeof fixed, "FOR%03d", channel);
    name = fixed;
  }
  // A scratch file is deleted at the end: it must never be a file of the sets.
  if (name.empty() || (from_environment && reserved(name))) return cannot_open();
  // Whether something was there before: a failure below removes only what this call made
  // or what it holds locked, never the file of a live run.
  FileInfo before;
  const bool existed = p.stat_path(name, false, &before) != 0 || before.exists();
  int fd = -1;
  if (p.open_private(name, &fd) != 0) return cannot_open();
  FileInfo info;
  const bool examined = p.stat_open(fd, &info) == 0;
  bool usable = examined && info.regular() && info.links == 1;
  // The lock tells a leftover of an ended run from the scratch file of a live one.
  int lock_error = -1;
  if (usable) {
    lock_error = p.lock_exclusive(fd);
    usable = lock_error == 0;
  }
  // A leftover removed by another run between the open and the lock is no longer at the
  // name: the name is not ours to use or remove.
  bool moved_away = false;
  if (lock_error == 0) {
    FileInfo at_name;
    moved_away = p.stat_path(name, false, &at_name) == 0 &&
                 (!at_name.exists() || !same_identity(at_name, info));
  }
  usable = usable && !moved_away && p.truncate(fd, 0) == 0;
  if (!usable) {
    const bool made_here = !existed && (!examined || info.regular()) && lock_error != EWOULDBLOCK;
    if (!moved_away && (lock_error == 0 || made_here)) p.remove(name);
    p.close(fd);
    return cannot_open();
  }
  // Registered before the channel opens, so every end of the process removes the file.
  register_record_end_action();
  RecordFile& f = open_channel(channel, fd, name, record_length, 0);
  f.scratch = true;
  std::vector<std::string>& used = used_names();
  if (std::find(used.begin(), used.end(), name) == used.end()) used.push_back(name);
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
      const std::vector<std::string>& used = used_names();
      if (std::find(used.begin(), used.end(), name) == used.end()) continue;
    } else {
      char fixed[8];
      std::snprintf(fixed, sizeof fixed, "FOR%03d", channel);
      name = fixed;
    }
    if (!name.empty()) remove_if_left_over(name);
  }
}

}  // namespace kitprune
