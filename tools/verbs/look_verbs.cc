// The verbs that look at sets and change nothing: dump, check, plan and diff.
#include <string>
#include <string_view>
#include <vector>

#include "check/set_check.h"
#include "check/set_unfinished.h"
#include "diff/set_diff.h"
#include "output/kitset_output.h"
#include "plan/set_plan.h"
#include "reading/set_dump.h"
#include "reading/set_reader.h"
#include "verbs/kitset_verbs.h"
#include "verbs/set_taking.h"

namespace kitprune::kitset {
namespace {

// kitset's standard output, a piece at a time.
void emit(std::string_view text) { out_text(text); }

// Channels of the sets that dump, check and diff read.
constexpr int kFirstSetChannels = 100;
constexpr int kSecondSetChannels = 110;

}  // namespace

void dump(const std::string& base, bool json) {
  if (!set_is_there(base)) fail_not_there(base);
  SetReader set(base, kFirstSetChannels);
  if (const std::string trouble = dump_trouble(set); !trouble.empty()) fail(trouble);
  if (const Status dumped = dump_set(set, json, emit); !dumped.ok()) fail(dumped.message());
}

int check(const std::string& base, bool json) {
  // A set of which nothing is there, not even a run's leftovers, is no set to check.
  if (!set_is_there(base) && unfinished_findings(base).empty()) fail_not_there(base);
  SetCheck check(base);
  bool first = true;
  bool unreadable = false;  // a file, or the directory, that could not be read
  const auto show = [&](const Finding& f) {
    unreadable = unreadable || f.kind == "unreadable" || f.kind == "trouble";
    if (!json) return out_line(f.text);
    if (!first) out_text(",");
    first = false;
    out_text(finding_json(f));
  };
  if (json) out_text("{\"findings\":[");
  // What a run that died left beside the set comes first: a set that is half replaced is
  // said before what its mixed files show (recover completes it).
  const std::vector<Finding> unfinished = unfinished_findings(base);
  for (const Finding& f : unfinished) show(f);
  const int findings = check.findings(show);
  if (json) out_text("], \"notes\":[");
  first = true;
  check.notes(show);
  for (const Finding& f : unfinished_notes(base)) show(f);
  if (json) out_line("]}");
  if (unreadable) return kTrouble;
  return findings == 0 && unfinished.empty() ? 0 : 1;
}

int plan(const std::string& base, const std::vector<std::string>& names, bool json) {
  Plan result;
  std::string trouble;
  if (!plan_run(base, names, &result, &trouble)) fail(trouble);
  // A run that fails because no file of the set is there: said as every verb says it.
  if (result.fails() && !set_is_there(base)) fail_not_there(base);
  if (json) {
    out_line(plan_json(result));
  } else {
    for (const std::string& line : plan_lines(result)) out_line(line);
  }
  if (result.fails()) return kTrouble;
  return result.writes ? 0 : 1;
}

int diff(const std::string& a, const std::string& b, bool json) {
  if (!set_is_there(a)) fail_not_there(a);
  if (!set_is_there(b)) fail_not_there(b);
  SetReader first(a, kFirstSetChannels);
  std::string trouble = dump_trouble(first);
  if (!trouble.empty()) fail(trouble);
  SetReader second(b, kSecondSetChannels);
  trouble = dump_trouble(second);
  if (!trouble.empty()) fail(trouble);
  const SetDifferences differences = diff_sets(first, second, json, emit);
  if (!differences.status.ok()) fail(differences.status.message());
  return differences.count == 0 ? 0 : 1;
}

}  // namespace kitprune::kitset
