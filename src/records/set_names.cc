#include "records/set_names.h"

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

}  // namespace kitprune
