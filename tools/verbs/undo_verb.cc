// kitset undo: the set put back as it stood before its last run, the kept generation
// dropped (--forget), or what undo would do told (--show).
#include <string>
#include <vector>

#include "console/console.h"
#include "output/kitset_output.h"
#include "output/text_escape.h"
#include "platform/platform.h"
#include "records/set_names.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"
#include "verbs/kitset_verbs.h"
#include "verbs/set_taking.h"

namespace kitprune::kitset {
namespace {

// "b01: replaced (1066 bytes kept, 984 bytes written)" and the like, for undo --show.
std::string member_text(const KeptMember& m, bool undone) {
  const FileInfo& kept = m.before;
  const FileInfo& standing = m.after;
  std::string text = m.extension + ": ";
  const std::string kept_bytes = std::to_string(kept.size) + " bytes kept";
  const std::string standing_bytes = std::to_string(standing.size) + " bytes in the set";
  if (kept.exists() && standing.exists()) {
    return text.append(undone ? "put back (" : "replaced (") + kept_bytes + ", " + standing_bytes +
           ")";
  }
  if (kept.exists()) {
    return text.append(undone ? "removed again (" : "removed (") + kept_bytes + ")";
  }
  return text.append(undone ? "put back (none kept, " : "made (none stood before, ") +
         standing_bytes + ")";
}

// The fields of a description in undo --show --json: time, user, words, files.
std::string description_json(const GenerationDescription& d) {
  std::string json = "\"time\":" + json_string(utc_text(d.time));
  json.append(",\"seconds\":").append(std::to_string(d.time));
  json.append(",\"user\":").append(std::to_string(d.user));
  json.append(",\"user_name\":").append(json_string(user_shown(d.user, d.user_name)));
  json.append(",\"words\":[");
  for (std::size_t i = 0; i < d.words.size(); ++i) {
    json.append(i == 0 ? "" : ",").append(json_string(d.words[i]));
  }
  json.append("],\"undone\":").append(d.undone ? "true" : "false");
  json.append(",\"files\":[");
  for (std::size_t i = 0; i < d.members.size(); ++i) {
    const KeptMember& m = d.members[i];
    json.append(i == 0 ? "{" : ",{").append("\"ext\":").append(json_string(m.extension));
    json.append(",\"kept\":").append(m.before.exists() ? std::to_string(m.before.size) : "null");
    json.append(",\"set\":").append(m.after.exists() ? std::to_string(m.after.size) : "null");
    json.append("}");
  }
  return json.append("]");
}

// What undo --show tells: the generation that stands, and where a record of an unfinished
// replacement stands, what it leaves once the next run or kitset recover has dealt with it.
struct UndoView {
  UndoCheck check;
  StandingRecord record;
  bool described = false;  // the record's description, once it is completed
  GenerationDescription next;
  std::string refusal;  // why undo is not possible, "" where it is
};

UndoView view_undo(const std::string& set_path) {
  UndoView view;
  view.check = check_undo(set_path);
  view.record = standing_record_of(set_path);
  view.refusal = view.check.refusal;
  switch (view.record.state) {
    case StandingRecord::State::none:
    case StandingRecord::State::given_up:
      break;
    case StandingRecord::State::stuck:
      view.refusal = "the unfinished replacement recorded in " + view.record.path +
                     " cannot be completed: " + view.record.detail;
      break;
    case StandingRecord::State::completes:
      view.described =
          view.record.keeps && parse_generation(view.record.description, &view.next).ok();
      view.refusal = view.described ? ""
                                    : "once the unfinished replacement is completed, no previous "
                                      "generation of " +
                                          set_path + " is kept";
      break;
  }
  return view;
}

std::string undo_json(const std::string& base, const UndoView& view) {
  const UndoCheck& check = view.check;
  const GenerationReading& r = check.reading;
  std::string json = "{\"set\":" + json_string(base) + ",\"generation\":";
  json.append(r.state == GenerationReading::State::none      ? "\"none\""
              : r.state == GenerationReading::State::sound   ? "\"sound\""
              : r.state == GenerationReading::State::damaged ? "\"damaged\""
                                                             : "\"foreign\"");
  if (r.state == GenerationReading::State::sound) {
    json.append(",").append(description_json(r.description));
  }
  json.append(",\"unfinished\":");
  const StandingRecord& record = view.record;
  if (record.state == StandingRecord::State::none) {
    json.append("null");
  } else {
    json.append("{\"record\":").append(json_string(record.path)).append(",\"state\":");
    json.append(record.state == StandingRecord::State::completes  ? "\"completes\""
                : record.state == StandingRecord::State::given_up ? "\"given_up\""
                                                                  : "\"stuck\"");
    json.append(",\"forget\":").append(record.forget ? "true" : "false");
    json.append(",\"run\":");
    // Built with append: GCC 12 warns falsely of overlap for a literal + std::string.
    if (view.described) {
      json.append("{").append(description_json(view.next)).append("}");
    } else {
      json.append("null");
    }
    json.append("}");
  }
  json.append(",\"undo\":").append(view.refusal.empty() ? "true" : "false");
  json.append(",\"why\":").append(view.refusal.empty() ? "null" : json_string(view.refusal));
  return json.append("}");
}

// Whether a generation of the set is there; a set of which neither the files nor a
// generation are there ends kitset, as a set that cannot be looked at does.
bool generation_is_there(const std::string& base) {
  const bool set_there = set_is_there(base);
  const bool there = judge_generation(set_path_of(base)).state != GenerationReading::State::none;
  if (!set_there && !there) fail_not_there(base, ", and no previous generation of it is kept");
  return there;
}

// A reason, as every refusal of undo: on standard error.
int nothing_kept(const std::string& base) {
  complain("no previous generation of " + base + " is kept");
  return 1;
}

// "last run: ...", "undone by ...", one line a member.
void show_description(const GenerationDescription& d) {
  out_line("last run: " + run_summary(d));
  if (d.undone) {
    const std::string who = user_shown(d.undone_user, d.undone_user_name);
    out_line("undone by " + who + " at " + utc_text(d.undone_time) + "; undo redoes it");
  }
  for (const KeptMember& m : d.members) out_line(member_text(m, d.undone));
}

// The lines of a record that stands: what it is, and who completes it or removes it.
void show_record(const std::string& base, const StandingRecord& record) {
  const std::string completes = ": kitset recover, or any run on " + base + ", completes it";
  switch (record.state) {
    case StandingRecord::State::none:
      break;
    case StandingRecord::State::given_up:
      out_line("replacement that never began: recorded in " + record.path +
               ": kitset recover, or any run on " + base + ", removes the record");
      break;
    case StandingRecord::State::stuck:
      out_line("unfinished replacement: recorded in " + record.path +
               "; neither a run nor kitset recover completes it");
      break;
    case StandingRecord::State::completes:
      out_line((record.forget ? "unfinished drop of the previous generation: recorded in "
                              : "unfinished replacement: recorded in ") +
               record.path + completes + (record.forget ? "" : "; then, as completed:"));
      break;
  }
}

// Takes the set's lock first: a look at the generation while another run commits could meet
// it between its old files and its new ones. Then nothing kept ends with 1 (or 2 where the
// set is not there either).
bool generation_taken(const std::string& base, SetLocks& locks) {
  set_is_there(base);  // a set that cannot be looked at ends kitset here
  for (const std::string& line : take_set(base, locks)) out_line(line);
  return generation_is_there(base);
}

}  // namespace

int show_undo(const std::string& base, bool json) {
  const std::string set_path = set_path_of(base);
  set_is_there(base);  // a set that cannot be looked at ends kitset here
  const UndoView view = view_undo(set_path);
  if (view.record.state == StandingRecord::State::none) generation_is_there(base);
  const int status = view.refusal.empty() ? 0 : 1;
  if (json) {
    out_line(undo_json(base, view));
    return status;
  }
  show_record(base, view.record);
  if (view.record.state == StandingRecord::State::completes) {
    // The generation that stands now goes with the record: what stands then is told.
    if (view.described) show_description(view.next);
  } else if (view.check.reading.state == GenerationReading::State::sound) {
    show_description(view.check.reading.description);
  }
  if (!view.refusal.empty()) {
    out_line("undo: not possible: " + view.refusal);
  } else if (view.described) {
    out_line("undo: possible: kitset undo completes the unfinished replacement, then " +
             std::string(view.next.undone ? "redoes " : "undoes ") + run_summary(view.next));
  } else {
    out_line("undo: possible");
  }
  return status;
}

int forget(const std::string& base, SetLocks& locks) {
  const std::string set_path = set_path_of(base);
  if (!generation_taken(base, locks)) return nothing_kept(base);
  bool kept = false;
  const CommitResult result = forget_generation(
      set_path,
      [] {
        act_on_interrupt();
        hold_interrupts();
      },
      &kept);
  for (const std::string& warning : result.warnings) complain(warning);
  if (result.outcome != CommitResult::Outcome::done) fail(result.failure.reason());
  if (!kept) return nothing_kept(base);
  out_line("dropped the previous generation of " + base);
  return 0;
}

int undo(const std::string& base, SetLocks& locks) {
  const std::string set_path = set_path_of(base);
  if (!generation_taken(base, locks)) return nothing_kept(base);
  // Under the lock, with what an earlier run left completed: a refusal touches nothing.
  if (const UndoCheck check = check_undo(set_path); !check.refusal.empty()) {
    if (check.reading.state == GenerationReading::State::none) return nothing_kept(base);
    complain(check.refusal);
    return 1;
  }
  set_run_words({"kitset", "undo", base});
  GenerationDescription undone;
  const CommitResult result = undo_file_set(
      set_path,
      [] {
        act_on_interrupt();
        hold_interrupts();
      },
      &undone);
  for (const std::string& warning : result.warnings) complain(warning);
  if (result.outcome != CommitResult::Outcome::done) fail(result.failure.reason());
  bool from_nothing = true;
  for (const KeptMember& m : undone.members) from_nothing = from_nothing && !m.before.exists();
  const std::string summary = run_summary(undone);
  if (undone.undone) {
    out_line("restored " + base + " as it was after " + summary);
  } else if (from_nothing) {
    out_line("removed " + base + ", which did not stand before " + summary);
  } else {
    out_line("restored " + base + " as it was before " + summary);
  }
  return 0;
}

}  // namespace kitprune::kitset
