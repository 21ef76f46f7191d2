// The private folder of a plan: $TMPDIR/kitset-plan-XXXXXX (or under /tmp), mode 0700,
// holding the file "lock", which the plan holds locked while it lives, and the plan's own
// files. A plan that is killed leaves its folder behind; the next plan removes every such
// folder of the same user whose lock no live plan holds. Age plays no part.
#ifndef KITPRUNE_TOOLS_STAND_INS_PLAN_FOLDER_H_
#define KITPRUNE_TOOLS_STAND_INS_PLAN_FOLDER_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"

namespace kitprune::kitset {

class PlanFolder {
 public:
  PlanFolder() = default;
  // Removes the files made in it, its lock and the folder itself.
  ~PlanFolder();
  PlanFolder(const PlanFolder&) = delete;
  PlanFolder& operator=(const PlanFolder&) = delete;

  // Makes the folder and takes its lock, then removes what dead plans left; a failure when
  // no folder can be made.
  Status make();
  const std::string& path() const { return path_; }
  unsigned owner() const { return owner_; }
  unsigned group() const { return group_; }
  // Creates a new private file (mode 0600) of the name in the folder, to be removed with it.
  int create_file(std::string_view name, int* fd);

 private:
  // A failure, or none: the folder made and locked, or to be tried again (path_ empty).
  Status lock_new_folder(const std::string& parent);
  std::string path_;
  int lock_fd_ = -1;
  unsigned owner_ = 0, group_ = 0;
  std::vector<std::string> files_;
};

// The folders that dead plans of this user left under the directory `parent`: removed, with
// what they hold. `own` is the folder of the plan that asks (left alone), `owner` its user.
void remove_dead_plan_folders(const std::string& parent, const std::string& own, unsigned owner);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_STAND_INS_PLAN_FOLDER_H_
