// The names of a file set: its six members with their record lengths, and how a base name
// becomes the name of a member, the path that reaches the file system, and the path of the
// set itself (its base name as a path, the directory in front).
#ifndef KITPRUNE_RECORDS_SET_NAMES_H_
#define KITPRUNE_RECORDS_SET_NAMES_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kitprune {

struct SetMember {
  std::string_view extension;
  int record_length;
};

inline constexpr std::array<SetMember, 6> kSetMembers = {
    {{"b01", 82}, {"b02", 249}, {"b03", 56}, {"b04", 32}, {"b05", 24}, {"b06", 16}}};

// The name of a file of a set: the base name cut after its last byte that is neither a
// blank nor a control character, ".", and the extension (cut to 3).
std::string set_file_name(std::string_view base_name, std::string_view extension);
// A name as it reaches the file system: its leading blanks skipped.
std::string file_system_name(std::string_view name);
// set_file_name as it reaches the file system.
std::string set_file_path(std::string_view base_name, std::string_view extension);
// The set of a base name as it reaches the file system: "data/qv3" for " data/qv3  ".
std::string set_path_of(std::string_view base_name);

// "data/" and "qv3" for the path "data/qv3"; "" and "qv3" for "qv3".
std::string directory_part(const std::string& path);
std::string last_part(const std::string& path);

// What stands at a taken name, for a reason: "a directory of user 65534".
std::string what_stands(const FileInfo& info);

// Whether a name's last component has the form of a hidden name of some set's transaction:
// ".B.kitprune-N" and ".B.kitprune-N-old" (staging and set-aside), ".B.kitprune-commit",
// ".B.kitprune-lock", ".B.kitprune-prev" (a kept file or a description), ".B.kitprune-prev-new"
// and ".B.kitprune-prev-old". Judged by the form alone, so that it holds for any set.
bool has_hidden_set_name_form(std::string_view path);

// The files of a set named by `base_name` as they are: for a set whose members are symbolic
// links, the set their targets make up.
struct ResolvedSet {
  std::string set_path;            // the set whose lock is taken and whose record counts
  std::vector<std::string> names;  // the members as they are named (set_file_path)
  std::vector<std::string> paths;  // where each is ("" for one that is missing); with links only
  std::vector<FileInfo> infos;     // what stood at each name when it was looked at (not followed)
  bool through_links = false;
  int refused_member = -1;  // the member (index) that leads elsewhere, or -1
  std::string reason;       // why, "NAME: ..."
};
// Where no member is a link, the set is as named. Else every member is followed to its end
// (a missing one, or a link that leads nowhere, stays missing), and all must lead into one
// directory under one base name; the first that leads away from the set most of them lead
// to is refused.
ResolvedSet resolve_set(std::string_view base_name);

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_SET_NAMES_H_
