// The members of a set by their extensions, and a set's six files made in memory from a
// description.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "reading/set_description.h"

namespace kitprune::kitset {

int set_member_index(std::string_view extension) {
  for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
    if (kSetExtensions[i] == extension) return static_cast<int>(i);
  }
  return -1;
}

namespace {

std::size_t member_slot(std::string_view extension) {
  const int member = set_member_index(extension);
  if (member < 0) throw std::out_of_range("not a file of a set: " + std::string(extension));
  return static_cast<std::size_t>(member);
}

// The files of a set as bytes in memory.
class MemorySink : public SetSink {
 public:
  explicit MemorySink(SetFiles* files) : files_(files) {
    for (SetFile& file : files_->files) file = SetFile();
  }
  void put(int member, std::size_t k, std::string_view record) override {
    std::string& bytes = files_->files[static_cast<std::size_t>(member)].bytes;
    const std::size_t at = (k - 1) * record.size();
    if (at == bytes.size()) {
      bytes.append(record);
    } else {
      bytes.replace(at, record.size(), record);
    }
  }
  void end(int member, bool written, std::uint64_t size) override {
    SetFile& file = files_->files[static_cast<std::size_t>(member)];
    file.written = written;
    file.bytes.resize(static_cast<std::size_t>(size));
  }

 private:
  SetFiles* files_;
};

}  // namespace

SetFile& SetFiles::file(std::string_view extension) { return files[member_slot(extension)]; }

const SetFile& SetFiles::file(std::string_view extension) const {
  return files[member_slot(extension)];
}

bool build_set_files(std::string_view description, SetFiles* files, std::string* error) {
  MemorySink sink(files);
  SetBuilder builder(&sink);
  return builder.add(description, error) && builder.finish(error);
}

}  // namespace kitprune::kitset
