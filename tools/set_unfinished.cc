#include "set_unfinished.h"

#include "records/set_names.h"
#include "transaction/transaction.h"

namespace kitprune::kitset {

std::vector<Finding> unfinished_findings(const std::string& base) {
  std::vector<Finding> findings;
  for (const Unfinished& u : unfinished_work_of(set_path_of(base))) {
    Finding f;
    f.text = u.text;
    f.file = u.file;
    switch (u.kind) {
      case Unfinished::Kind::leftover:
        f.kind = "leftover";
        break;
      case Unfinished::Kind::unfinished:
      case Unfinished::Kind::cut_short:
        f.kind = "unfinished";
        break;
      case Unfinished::Kind::not_obeyed:
        f.kind = "not-obeyed";
        break;
      case Unfinished::Kind::entry:
        f.kind = "record-entry";
        break;
      case Unfinished::Kind::trouble:
        f.kind = "trouble";
        break;
    }
    findings.push_back(std::move(f));
  }
  return findings;
}

}  // namespace kitprune::kitset
