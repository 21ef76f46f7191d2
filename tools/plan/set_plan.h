// What a prompted kitprune run on a set would do, without doing it (kitset plan): the run
// itself, kitprune's own code, made in this process with the names as its answers, on a
// file system of its own (stand_ins/plan_space.h) in which the set's files are read where
// they stand and everything the run writes stays private; what it removed is read off the
// files it leaves there.
#ifndef KITPRUNE_TOOLS_PLAN_SET_PLAN_H_
#define KITPRUNE_TOOLS_PLAN_SET_PLAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "reading/set_reader.h"

namespace kitprune::kitset {

struct PlannedApplication {
  std::uint64_t record = 0;
  NumberField number;
  std::string name;  // columns 7-26
};

struct PlannedCommand {
  std::uint64_t record = 0;
  std::string name;  // columns 1-15
  NumberField kind;
  NumberField application;
};

// A record the run leaves out of the file it writes though it is no application or
// command that it removes (a record behind the record count of ".b02").
struct PlannedDrop {
  std::string file;  // "b01" or "b02"
  std::uint64_t record = 0;
  std::string why;  // as kitset dump names strays
};

struct Plan {
  int run_status = 0;  // the run's exit status: 0, or 255 when it fails
  // A record of an unfinished replacement stood, and the run completes that replacement
  // before it reads the set: what follows is planned on the set so completed.
  bool completes_earlier = false;
  std::vector<PlannedApplication> applications;
  std::vector<PlannedCommand> commands;
  std::vector<PlannedDrop> dropped;
  std::vector<std::string> not_found;  // answers that removed nothing
  std::vector<std::string> not_asked;  // names the run never asked for
  bool writes = false;                 // the set would be written
  bool unchanged = true;               // the set would be left as it was
  long long index_entries = 0;         // in the set afterwards
  std::vector<std::string> report;     // the ambiguity report's lines under its heading
  // When the run fails: its message lines (the last ones it shows), then the reasons it
  // gives on standard error.
  std::vector<std::string> failure;

  bool fails() const { return run_status != 0; }
};

// Makes the run; nothing is written beside the set or in the current directory, and the
// private folder under $TMPDIR (see stand_ins/plan_folder.h) is removed again. False with
// the reason in *trouble when the plan cannot be made (a name that cannot be one answer, a
// base name kitprune would change, a file that cannot be read, no room for the run's own
// writes, an interrupt).
bool plan_run(const std::string& base, const std::vector<std::string>& names, Plan* plan,
              std::string* trouble);

std::vector<std::string> plan_lines(const Plan& plan);
std::string plan_json(const Plan& plan);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_PLAN_SET_PLAN_H_
