#include "set_unfinished.h"

#include <string_view>

#include "records/set_commit.h"

namespace kitprune::kitset {

std::vector<Finding> unfinished_findings(const std::string& base) {
  constexpr std::string_view kLeftover = "leftover file of an earlier run: ";
  constexpr std::string_view kRecorded = "unfinished replacement of the set, recorded in ";
  constexpr std::string_view kNeverBegan = "record of a replacement that never began: ";
  std::vector<Finding> findings;
  for (const std::string& line : unfinished_work_of(set_path_of(base))) {
    Finding f;
    f.text = line;
    if (line.starts_with(kLeftover)) {
      f.kind = "leftover";
      f.file = line.substr(kLeftover.size());
    } else {
      f.kind = "unfinished";
      if (line.starts_with(kRecorded)) f.file = line.substr(kRecorded.size());
      if (line.starts_with(kNeverBegan)) f.file = line.substr(kNeverBegan.size());
    }
    findings.push_back(std::move(f));
  }
  return findings;
}

}  // namespace kitprune::kitset
