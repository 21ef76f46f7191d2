// The notes of kitset check: application records kitprune passes over or never removes,
// and the ambiguous expressions that kitprune's own rebuild of the index reports.
#include <algorithm>
#include <string>
#include <vector>

#include "check/check_pieces.h"
#include "check/set_check.h"
#include "expressions/index_sort.h"
#include "expressions/index_stage.h"
#include "output/console_capture.h"
#include "output/text_escape.h"
#include "reading/set_reader.h"
#include "records/record_file.h"
#include "run/process_state.h"
#include "stand_ins/memory_scratch.h"

namespace kitprune::kitset {

using namespace checking;

namespace {

constexpr int kCommandsChannel = kPrincipalChannel;
constexpr int kMenusChannel = kOutputChannel;
constexpr int kRebuiltIndexChannel = kIndexChannel;

// Turns kitprune's report, two lines per pair, each a 16-column name field and a label,
// into one note per pair.
void report_notes(const std::vector<std::string>& lines, const FindingSink& found) {
  struct Half {
    std::string name_field, label;
  };
  std::vector<Half> halves;
  for (const std::string& line : lines) {
    if (line == "Ambiguous expressions:") continue;
    halves.push_back({line.substr(0, std::min<std::size_t>(line.size(), 16)),
                      line.size() > 16 ? line.substr(16) : ""});
  }
  const auto shown = [](const Half& h) { return name_text(h.name_field) + " " + h.label; };
  for (std::size_t i = 0; i < halves.size(); i += 2) {
    Finding f = finding("ambiguous", nullptr, 0, "note: ambiguous: " + shown(halves[i]));
    f.first_name = halves[i].name_field;
    f.first_label = halves[i].label;
    if (i + 1 < halves.size()) {
      f.text += " and " + shown(halves[i + 1]);
      f.second_name = halves[i + 1].name_field;
      f.second_label = halves[i + 1].label;
    }
    found(f);
  }
}

// Application records kitprune passes over or never removes.
void application_notes(SetReader& set, const FindingSink& found) {
  const MemberFile& b01 = set.member(kB01);
  if (!b01.readable()) return;
  if (set.application_run().first == 0) {
    found(finding("no-application", &b01, 0, "note: " + b01.name + ": no application record"));
  }
  for_each_application(set, [&](const ApplicationRecord& a) {
    if (a.number.value && *a.number.value == 0) {
      found(finding("application-zero", &b01, a.record,
                    "note: " + at_record(b01, a.record) + "application " + quoted(a.name) +
                        " has the number 0: kitprune never removes it"));
    }
    return true;
  });
  for_each_stray(set, [&](const StrayRecord& s) {
    if (s.extension != "b01") return false;
    if (s.why == "not-application") {
      found(finding(
          "kept-record", &b01, s.record,
          "note: " + at_record(b01, s.record) + "not an application record: kept as it is"));
    } else if (s.why == "behind-application-run") {
      found(finding("behind-application-run", &b01, s.record,
                    "note: " + at_record(b01, s.record) +
                        "application record behind the application run: kitprune lists and "
                        "removes it only once the applications before it are gone"));
    }
    return true;
  });
}

// Why kitprune's rebuild of the index cannot be tried on the set as it stands; empty when
// it can.
std::string rebuild_blocked(const MemberFile& b02, const MemberFile& b03) {
  const int commands = usable_count(b02);
  const int menus = usable_count(b03);
  if (commands == 0 || menus == 0) {
    return "kitprune cannot read the commands and menus as they stand";
  }
  // The run copies the whole ".b02" file into its scratch copy before anything else, record
  // by record, and a record cut short stops it there: no run gets as far as a report.
  if (b02.cut) {
    return "every kitprune run on the set stops when it copies " + b02.name +
           ", whose last record is cut short";
  }
  const long long index_records = 1LL + (commands - 1) + (menus - 1);
  if (index_records > kIndexTableSlots) {
    return "the index would hold " + std::to_string(index_records) + " records, more than the " +
           std::to_string(kIndexTableSlots) + " kitprune sorts";
  }
  return {};
}

// kitprune's own rebuild of the index (fill, sort, check) in a scratch file in memory, with
// its console report caught: the report's lines, or false and why the files did not open.
bool rebuilt_report(const MemberFile& b02, const MemberFile& b03, std::vector<std::string>* lines,
                    std::string* why) {
  const MemoryScratch scratch(kRebuiltIndexChannel);
  ConsoleCapture capture;
  bool opened = open_record_file(b02.name, kCommandsChannel, kB02Length, Opening::existing);
  opened = opened && open_record_file(b03.name, kMenusChannel, kB03Length, Opening::existing);
  opened = opened && create_scratch_file(kRebuiltIndexChannel, kB05Length);
  if (opened) {
    rebuild_expression_index(kRebuiltIndexChannel, kCommandsChannel, kMenusChannel);
  }
  close_record_file(kRebuiltIndexChannel, Disposition::remove, OnFailure::give_status);
  close_record_file(kMenusChannel, Disposition::keep, OnFailure::give_status);
  close_record_file(kCommandsChannel, Disposition::keep, OnFailure::give_status);
  if (opened) {
    *lines = capture.lines();
  } else {
    *why = capture.text();
  }
  return opened;
}

}  // namespace

void SetCheck::notes(const FindingSink& found) {
  if (none_) return;
  SetReader& set = *set_;
  application_notes(set, found);
  const MemberFile& b02 = set.member(kB02);
  const MemberFile& b03 = set.member(kB03);
  std::string why = rebuild_blocked(b02, b03);
  std::vector<std::string> lines;
  if (why.empty() && rebuilt_report(b02, b03, &lines, &why)) {
    report_notes(lines, found);
    return;
  }
  found(finding("ambiguity-unchecked", nullptr, 0,
                "note: ambiguous expressions not checked: " + why));
}

}  // namespace kitprune::kitset
