#include "check/set_unfinished.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "records/set_names.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"

namespace kitprune::kitset {
namespace {

std::string kind_of(Unfinished::Kind kind) {
  switch (kind) {
    case Unfinished::Kind::leftover:
      return "leftover";
    case Unfinished::Kind::unfinished:
    case Unfinished::Kind::cut_short:
      return "unfinished";
    case Unfinished::Kind::not_obeyed:
      return "not-obeyed";
    case Unfinished::Kind::entry:
      return "record-entry";
    case Unfinished::Kind::trouble:
      break;
  }
  return "trouble";
}

// A hidden file beside the set: a leftover only where no record needs it.
Finding hidden_file(const std::string& path, const RecordedNames& names) {
  const bool named = std::find(names.named.begin(), names.named.end(), path) != names.named.end();
  using Use = RecordedNames::Use;
  if (names.use == Use::unknown) {
    return {"needed",
            path,
            0,
            "perhaps needed by the unfinished replacement, whose record is not obeyed here: "
            "do not remove: " +
                path,
            {},
            {},
            {},
            {}};
  }
  if (named && (names.use == Use::completes || names.use == Use::stuck)) {
    return {"needed", path, 0,  "needed by the unfinished replacement: do not remove: " + path,
            {},       {},   {}, {}};
  }
  return {"leftover", path, 0, "leftover file of an earlier run: " + path, {}, {}, {}, {}};
}

// What the first line adds: whether the set is half replaced and what completes it.
std::string advice(const RecordedNames& names) {
  switch (names.use) {
    case RecordedNames::Use::completes:
      return "; the set is half replaced: kitset recover (or any kitprune run on the set) "
             "completes it";
    case RecordedNames::Use::given_up:
      return ": the set stands as it was; kitset recover (or any kitprune run on the set) "
             "removes the record and its files";
    default:
      return "";
  }
}

// The owner of the set's files (the first that stands), or this process's user where none
// does: a generation is judged against the set's owner, not against whoever looks.
unsigned set_owner(const std::string& set_path) {
  for (const SetMember& member : kSetMembers) {
    FileInfo info;
    if (directories().stat_path(set_file_path(set_path, member.extension), true, &info) == 0 &&
        info.exists()) {
      return info.owner;
    }
  }
  return process_control().user_id();
}

// Whether the generation's reading stopped only because this user, not its owner, may not
// read its description (kept private, mode 0600): nothing is known against it then.
bool unread_by_this_user(const GenerationReading& g, unsigned owner) {
  return owner != process_control().user_id() && g.state == GenerationReading::State::damaged &&
         g.detail.starts_with(error_text(EACCES) + ": ");
}

// A kept generation that cannot be used: a finding, or a note where this user may not
// look into it.
std::optional<Finding> generation_finding(const std::string& set_path, bool* note) {
  const unsigned owner = set_owner(set_path);
  const GenerationReading g = judge_generation(set_path, owner);
  *note = false;
  if (g.state != GenerationReading::State::damaged &&
      g.state != GenerationReading::State::foreign) {
    return std::nullopt;
  }
  Finding f;
  f.kind = "generation";
  f.file = g.files.empty() ? generation_description_path(set_path) : g.files.front();
  if (unread_by_this_user(g, owner)) {
    *note = true;
    f.kind = "generation-unread";
    f.file = generation_description_path(set_path);
    f.text = "note: kept generation not looked into: " + f.file +
             " is private to the owner of the set, user " + std::to_string(owner);
    return f;
  }
  f.text =
      (g.state == GenerationReading::State::foreign ? "kept generation of another user, not used: "
                                                    : "kept generation that cannot be used: ") +
      g.detail;
  return f;
}

}  // namespace

std::vector<Finding> unfinished_findings(const std::string& base) {
  const std::string set_path = set_path_of(base);
  const RecordedNames names = recorded_names_of(set_path);
  // The record first, with what it needs; then the files no record names.
  std::vector<Finding> record, needed, leftovers, trouble;
  for (const Unfinished& u : unfinished_work_of(set_path)) {
    Finding f{kind_of(u.kind), u.file, 0, u.text, {}, {}, {}, {}};
    if (u.kind == Unfinished::Kind::unfinished) f.text += advice(names);
    if (u.kind == Unfinished::Kind::leftover) {
      f = hidden_file(u.file, names);
      (f.kind == "needed" ? needed : leftovers).push_back(std::move(f));
    } else if (u.kind == Unfinished::Kind::trouble) {
      trouble.push_back(std::move(f));
    } else {
      record.push_back(std::move(f));
    }
  }
  std::vector<Finding> findings = std::move(record);
  for (auto* part : {&needed, &leftovers, &trouble}) {
    std::move(part->begin(), part->end(), std::back_inserter(findings));
  }
  // A kept generation that cannot be used is a finding (never a leftover: nothing removes it
  // but kitset undo --forget, or the next commit where it is this user's).
  bool note = false;
  if (std::optional<Finding> f = generation_finding(set_path, &note); f && !note) {
    findings.push_back(*f);
  }
  return findings;
}

std::vector<Finding> unfinished_notes(const std::string& base) {
  bool note = false;
  std::optional<Finding> f = generation_finding(set_path_of(base), &note);
  if (!f || !note) return {};
  return {*f};
}

}  // namespace kitprune::kitset
