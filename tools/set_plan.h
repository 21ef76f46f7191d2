// What a prompted kitprune run on a set would do, without doing it (kitset plan): the run
// itself, made in this process on a private copy of the set, with the names as its
// answers; what it removed is read off the copy before and after.
#ifndef KITPRUNE_TOOLS_SET_PLAN_H_
#define KITPRUNE_TOOLS_SET_PLAN_H_

#include <string>
#include <vector>

#include "set_dump.h"

namespace kitprune::kitset {

struct PlannedApplication {
  int record = 0;
  NumberField number;
  std::string name;  // columns 7-26
};

struct PlannedCommand {
  int record = 0;
  std::string name;  // columns 1-15
  NumberField kind;
  NumberField application;
};

// A record the run leaves out of the file it writes though it is no application or
// command that it removes (a record behind the record count of ".b02").
struct PlannedDrop {
  std::string file;  // "b01" or "b02"
  int record = 0;
  std::string why;  // as kitset dump names strays
};

struct Plan {
  int run_status = 0;  // the run's exit status: 0, or 255 when it fails
  std::vector<PlannedApplication> applications;
  std::vector<PlannedCommand> commands;
  std::vector<PlannedDrop> dropped;
  std::vector<std::string> not_found;  // answers that removed nothing
  std::vector<std::string> not_asked;  // names the run never asked for
  bool writes = false;                 // the set would be written
  bool unchanged = true;               // the set would be left as it was
  int index_entries = 0;               // in the set afterwards
  std::vector<std::string> report;     // the ambiguity report's lines under its heading
  // When the run fails: its message lines (the last ones it shows), then the reasons it
  // gives on standard error.
  std::vector<std::string> failure;

  bool fails() const { return run_status != 0; }
};

// Makes the run on a copy of the set `base` in a private directory that is removed again;
// nothing is written beside the set or in the current directory. False with the reason in
// *trouble when the plan cannot be made (a name that cannot be one answer, a base name
// kitprune would change, a file that cannot be copied, an interrupt).
bool plan_run(const std::string& base, const std::vector<std::string>& names, Plan* plan,
              std::string* trouble);

std::vector<std::string> plan_lines(const Plan& plan);
std::string plan_json(const Plan& plan);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_SET_PLAN_H_
