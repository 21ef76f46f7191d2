// The consistency check of a file set: what in its six files kitprune would trip over,
// or silently mistreat, and what it would report. The set is read a record at a time; what
// the check keeps is bounded by what an index entry can name (records 2 to 9999).
#ifndef KITPRUNE_TOOLS_CHECK_SET_CHECK_H_
#define KITPRUNE_TOOLS_CHECK_SET_CHECK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kitprune::kitset {

class SetReader;
struct EntryRecord;

// One finding or note. `kind` is stable, for scripts (the list is in kitset.1); `file` is
// the name of the file it is about (empty for the set as a whole); `record` the record
// (0 for a whole file); `text` the line kitset check shows.
struct Finding {
  std::string kind;
  std::string file;
  std::uint64_t record = 0;
  std::string text;
  // For an ambiguous pair, the two sides: name field (name and variant) and label
  // ("(comando)" or "(menu)"), as kitprune's report shows them.
  std::string first_name, first_label, second_name, second_label;
};
using FindingSink = std::function<void(const Finding&)>;

// The check of one set in two steps, so that a caller can show findings of its own between
// the findings and the notes.
class ApplicationRepeats;

class SetCheck {
 public:
  explicit SetCheck(const std::string& base);
  ~SetCheck();
  SetCheck(const SetCheck&) = delete;
  SetCheck& operator=(const SetCheck&) = delete;

  // Faults of the set, one each: "qv3.b02: record 5: ...". A set that kitprune has written
  // from a set without findings has none either. Returns the number of findings.
  int findings(const FindingSink& found);
  // Information that is no fault: records kitprune passes over, and the ambiguous
  // expressions that it would report for this set, each text beginning with "note: ". The
  // report comes from kitprune's own rebuild of the expression index, made in a scratch
  // file (FOR032, or the file that the environment variable "32" names) that is deleted
  // again, and only when the ".b02" and ".b03" files are sound enough for kitprune to read
  // them without stopping. REQUIRES: findings() was called.
  void notes(const FindingSink& found);

 private:
  struct Tables;
  // The walks of findings(), in order; each fills the tables that the later ones read.
  bool no_set(const FindingSink& found);
  void walk_applications(const FindingSink& found, ApplicationRepeats* repeats);
  void walk_named_records(const FindingSink& found);
  void walk_index(const FindingSink& found);
  void check_entry(const EntryRecord& e, const FindingSink& found);
  void check_coverage(const FindingSink& found);

  std::unique_ptr<SetReader> set_;
  std::unique_ptr<Tables> tables_;
  bool none_ = false;
};

struct CheckResult {
  std::vector<std::string> findings;  // the texts
  std::vector<std::string> notes;
  bool clean() const { return findings.empty(); }
};

// The finding as one JSON object: {"kind":..,"file":T|null,"record":R|null,"text":T}, and
// for an ambiguous pair "pair":{"first":{"name","variant","kind"},"second":{..}|null}.
std::string finding_json(const Finding& f);

// The whole check of the set of the base name, collected. Reads through the record layer
// and never ends the process.
CheckResult check_set(const std::string& base);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_CHECK_SET_CHECK_H_
