#include "records/set_names.h"

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"

namespace kitprune {

std::string set_file_name(std::string_view base_name, std::string_view extension) {
  // Cut after the last byte that is neither a blank nor a control character: letters
  // beyond 7-bit ASCII at the end of a name stay part of it.
  std::size_t n = base_name.size();
  while (n > 0) {
    const unsigned char c = static_cast<unsigned char>(base_name[n - 1]);
    if (c > 32 && c != 127) break;
    --n;
  }
  std::string name(base_name.substr(0, n));
  name.push_back('.');
  name.append(extension.substr(0, 3));
  return name;
}

std::string file_system_name(std::string_view name) {
  const std::size_t first = name.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(name.substr(first));
}

std::string set_file_path(std::string_view base_name, std::string_view extension) {
  return file_system_name(set_file_name(base_name, extension));
}

std::string set_path_of(std::string_view base_name) {
  std::string name = set_file_name(base_name, "b01");
  name.resize(name.size() - 4);
  return file_system_name(name);
}

std::string directory_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string last_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string what_stands(const FileInfo& info) {
  const char* kind = info.type == FileInfo::Type::symlink     ? "a symbolic link"
                     : info.type == FileInfo::Type::directory ? "a directory"
                     : !info.regular()                        ? "a FIFO, socket or device"
                                                              : "a file";
  std::string text = kind;
  text.append(" of user ").append(std::to_string(info.owner));
  if (info.regular() && info.links != 1) text.append(" with other names (hard links)");
  return text;
}

bool has_hidden_set_name_form(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kMark = ".kitprune-";
  const std::size_t mark = name.rfind(kMark);
  // "." and a base name of at least one byte before the mark.
  if (name.size() < 2 || name[0] != '.' || mark == std::string_view::npos || mark < 2) return false;
  std::string_view rest = name.substr(mark + kMark.size());
  if (rest == "commit" || rest == "lock" || rest == "prev" || rest == "prev-new" ||
      rest == "prev-old") {
    return true;
  }
  if (rest.ends_with("-old")) rest.remove_suffix(4);
  return !rest.empty() &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// "/abs/dir1/qv3" for "/abs/dir1/qv3.b01" as the member "b01"; "" where the name is no
// member of that extension.
std::string set_of_member(const std::string& resolved, std::string_view extension) {
  std::string suffix = ".";
  suffix.append(extension);
  if (resolved.size() <= suffix.size() || !resolved.ends_with(suffix) ||
      resolved[resolved.size() - suffix.size() - 1] == '/') {
    return "";
  }
  return resolved.substr(0, resolved.size() - suffix.size());
}

ResolvedSet refused(ResolvedSet set, std::size_t member, std::string reason) {
  set.refused_member = static_cast<int>(member);
  set.reason = std::move(reason);
  return set;
}

}  // namespace

ResolvedSet resolve_set(std::string_view base_name) {
  ResolvedSet set;
  set.set_path = set_path_of(base_name);
  bool linked = false;
  for (const SetMember& member : kSetMembers) {
    std::string name = set_file_path(base_name, member.extension);
    FileInfo info;
    // A member that cannot be looked at is refused where it is opened, as ever.
    if (directories().stat_path(name, false, &info) != 0) info = FileInfo();
    if (info.type == FileInfo::Type::symlink) linked = true;
    set.names.push_back(std::move(name));
    set.infos.push_back(info);
  }
  if (!linked) return set;
  std::vector<std::string> sets;
  for (std::size_t i = 0; i < kSetMembers.size(); ++i) {
    const std::string& name = set.names[i];
    std::string resolved;
    // Missing, or a link that leads nowhere: the member is missing.
    if (const int error = directories().resolve_path(name, &resolved); error == ENOENT) {
      set.paths.emplace_back();
      sets.emplace_back();
      continue;
    } else if (error != 0) {
      return refused(std::move(set), i, name + ": " + error_text(error));
    }
    sets.push_back(set_of_member(resolved, kSetMembers[i].extension));
    if (sets.back().empty()) {
      return refused(std::move(set), i,
                     name + ": leads to " + resolved + ", which is no " +
                         std::string(kSetMembers[i].extension) + " file of a set");
    }
    set.paths.push_back(std::move(resolved));
  }
  // The set most members lead to; the first member that leads elsewhere is named.
  std::string where;
  long most = 0;
  for (const std::string& candidate : sets) {
    const long n = std::count(sets.begin(), sets.end(), candidate);
    if (!candidate.empty() && n > most) {
      where = candidate;
      most = n;
    }
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].empty() || sets[i] == where) continue;
    std::string reason = set.names[i];
    reason.append(": leads to ").append(set.paths[i]).append(", but the other files of ");
    reason.append(set.set_path).append(" lead to ").append(where);
    reason.append(": the files of a set stand in one directory under one base name");
    return refused(std::move(set), i, std::move(reason));
  }
  if (where.empty()) return set;  // every member is missing: the run says so
  set.set_path = where;
  set.through_links = true;
  return set;
}

}  // namespace kitprune
