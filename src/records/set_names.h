// The names of a file set: its six members with their record lengths, and how a base name
// becomes the name of a member, the path that reaches the file system, and the path of the
// set itself (its base name as a path, the directory in front).
#ifndef KITPRUNE_RECORDS_SET_NAMES_H_
#define KITPRUNE_RECORDS_SET_NAMES_H_

#include <array>
#include <string>
#include <string_view>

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

}  // namespace kitprune

#endif  // KITPRUNE_RECORDS_SET_NAMES_H_
