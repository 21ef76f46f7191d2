// What the record beside a set names and needs, for a look at the set that changes nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "transaction/commit_record.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

// Whether the record's replacement was given up before anything moved: every target is its
// old file (or absent where none stood), and some new file is gone. The old set stands.
bool given_up(const std::vector<StagedFile>& entries) {
  bool all_staged = true;
  for (const StagedFile& e : entries) {
    const Standing at = standing_at(e.target, e);
    if (at != (e.old_file.exists() ? Standing::recorded_old : Standing::absent)) return false;
    all_staged = all_staged && (e.removal() || standing_at(e.staging, e) == Standing::recorded_new);
  }
  return !all_staged;
}

}  // namespace

RecordedNames recorded_names_of(const std::string& set_path) {
  RecordedNames names;
  RecordReading reading = judge_record(set_path, false);
  if (reading.state == RecordReading::State::untrusted) {
    RecordReading as_owner = judge_record(set_path, true);
    if (as_owner.state == RecordReading::State::finished) reading = std::move(as_owner);
  }
  switch (reading.state) {
    case RecordReading::State::none:
    case RecordReading::State::cut_short:
      return names;
    case RecordReading::State::unreadable:
    case RecordReading::State::untrusted:
      names.use = RecordedNames::Use::unknown;
      return names;
    case RecordReading::State::finished:
      break;
  }
  for (StagedFile& e : reading.entries) {
    if (!e.removal()) names.named.push_back(e.staging);
    names.named.push_back(e.aside);
  }
  if (given_up(reading.entries)) {
    names.use = RecordedNames::Use::given_up;
    return names;
  }
  const bool fits = std::all_of(reading.entries.begin(), reading.entries.end(),
                                [](StagedFile& e) { return observe_entry(e).ok(); });
  names.use = fits ? RecordedNames::Use::completes : RecordedNames::Use::stuck;
  return names;
}

}  // namespace kitprune
