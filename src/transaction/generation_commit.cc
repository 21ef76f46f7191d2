// The kept generation as part of a recorded replacement (transaction.h, THE GENERATION):
// what a commit plans for it before its point, and what is done with it after the moves.
#include <cerrno>
#include <utility>

#include "platform/owned_fd.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "transaction/commit_record.h"
#include "transaction/generation.h"

namespace kitprune {
namespace {

std::string extension_of(const std::string& target) {
  return target.size() >= 3 ? target.substr(target.size() - 3) : target;
}

// Why the old file could not be trusted as a kept file by this user later on, or "".
std::string unkeepable(const StagedFile& f, unsigned user) {
  const FileInfo& old = f.old_file;
  if (!old.regular()) return f.target + " is not a regular file";
  if (old.owner != user) {
    return f.target + " belongs to user " + std::to_string(old.owner) + ", not to this run's user";
  }
  if (old.links != 1) return f.target + " has other names (hard links)";
  if ((old.mode & 022u) != 0) return f.target + " may be written by other users";
  return "";
}

// Whether the file at `path` holds exactly `text` (read without following a link).
bool holds_text(const std::string& path, const std::string& text) {
  int opened = -1;
  if (file_system().open_no_follow(path, &opened) != 0) return false;
  OwnedFd fd(opened);
  FileInfo info;
  if (file_system().stat_open(fd.get(), &info) != 0 || !info.regular() ||
      info.size != text.size()) {
    return false;
  }
  std::string bytes(text.size(), '\0');
  std::size_t got = 0;
  return file_system().read_at(fd.get(), bytes.data(), bytes.size(), 0, &got) == 0 &&
         got == text.size() && bytes == text;
}

// Writes the description afresh at its staging name, flushed, and moves it into place: 0,
// or an errno value. A description root makes for another user's record is hers: only the
// new file made here changes owner.
int put_description(const GenerationPlan& plan) {
  const std::string& path = plan.description;
  const std::string& text = plan.text;
  const std::string staging = path + "-new";
  int opened = -1;
  int made = file_system().create_new(staging, 0600, &opened);
  if (made == EEXIST) {
    // An earlier try's, cut short: the lock and the record keep every other run away.
    if (const int e = directories().remove(staging); e != 0 && e != ENOENT) return e;
    made = file_system().create_new(staging, 0600, &opened);
  }
  if (made != 0) return made;
  OwnedFd fd(opened);
  int error = plan.given ? file_system().set_owner(fd.get(), plan.owner, plan.group) : 0;
  if (error == 0) error = file_system().write_at(fd.get(), text.data(), text.size(), 0);
  if (error == 0) error = file_system().sync(fd.get());
  if (const int close_error = fd.reset(); error == 0) error = close_error;
  if (error == 0) error = directories().rename(staging, path);
  if (error != 0) directories().remove(staging);
  return error;
}

// The old file that this process's commit just moved goes straight to its generation name,
// which nothing may have taken since the drops: one call. Anything else gets the careful look.
bool kept_at_once(const StagedFile& e) {
  const std::string* old = old_file_name(e);
  return old != nullptr && *old != e.kept && directories().rename_noreplace(*old, e.kept) == 0;
}

}  // namespace

void plan_generation(const std::string& set_path, std::vector<StagedFile>& files,
                     const GenerationDescription* undo, GenerationPlan& plan) {
  plan = GenerationPlan();
  const unsigned user = process_control().user_id();
  const GenerationReading standing = judge_generation(set_path, user);
  if (standing.state == GenerationReading::State::foreign) {
    // Not ours to use or to remove.
    if (undo == nullptr) {
      plan.notes.push_back(standing.detail +
                           ": no generation kept, the one there is left as it is");
    }
    return;
  }
  // The old generation goes with the replacement, whatever is kept instead; an undo
  // exchanges its files and replaces only its description.
  if (undo == nullptr) {
    for (std::size_t i = 0; i < standing.files.size(); ++i) {
      plan.drops.push_back({standing.files[i], standing.infos[i]});
    }
  }
  if (undo == nullptr && !generation_wanted()) return;
  // Every file that becomes a kept one must be one that this user can trust later on.
  for (const StagedFile& f : files) {
    if (!f.old_file.exists()) continue;
    if (std::string why = unkeepable(f, user); !why.empty()) {
      plan.notes.push_back(why + ": no generation kept");
      return;
    }
  }
  GenerationDescription description;
  if (undo != nullptr) {
    description = *undo;
  } else {
    description.time = process_control().now_seconds();
    description.user = user;
    description.words = run_words();
    for (const StagedFile& f : files) {
      KeptMember m;
      m.extension = extension_of(f.target);
      if (f.old_file.exists()) m.before = f.old_file;
      if (!f.removal()) m.after = f.new_file;
      description.members.push_back(m);
    }
  }
  // Written after the moves, from the record, which carries it: a name that a power cut could
  // lose before the record's own flush would leave a record that cannot be settled.
  plan.description = generation_description_path(set_path);
  plan.text = generation_text(description);
  plan.keep = true;
  plan.fresh = true;
  for (StagedFile& f : files) {
    if (f.old_file.exists()) f.kept = generation_file_path(set_path, extension_of(f.target));
  }
}

bool settle_generation(const std::vector<StagedFile>& entries, const GenerationPlan& plan,
                       std::vector<std::string>* warnings) {
  const std::size_t before = warnings->size();
  for (const GenerationPlan::Drop& drop : plan.drops) {
    FileInfo at;
    if (directories().stat_path(drop.path, false, &at) != 0 || !at.same_file_as(drop.file))
      continue;
    if (const int e = directories().remove(drop.path); e != 0 && e != ENOENT) {
      warnings->push_back(error_text(e) + ": removing " + drop.path +
                          " of the previous generation");
    }
  }
  if (!plan.keep) return warnings->size() == before;
  for (const StagedFile& e : entries) {
    if (e.kept.empty() || !e.old_file.exists()) continue;
    if (plan.fresh && kept_at_once(e)) continue;
    FileInfo at;
    if (directories().stat_path(e.kept, false, &at) == 0 && is_old_file(at, e)) continue;
    bool moved = false;
    for (const std::string* name : {&e.staging, &e.aside}) {
      if (name->empty() || *name == e.kept) continue;
      if (directories().stat_path(*name, false, &at) != 0 || !is_old_file(at, e)) continue;
      if (const int error = directories().rename(*name, e.kept); error != 0) {
        warnings->push_back(error_text(error) + ": keeping the old " + e.target + " as " + e.kept);
      }
      moved = true;
      break;
    }
    if (!moved) warnings->push_back("the old " + e.target + " is gone: it is not kept");
  }
  if (plan.fresh || !holds_text(plan.description, plan.text)) {
    if (const int e = put_description(plan); e != 0) {
      warnings->push_back(error_text(e) + ": writing " + plan.description);
    }
  }
  return warnings->size() == before;
}

UndoCheck check_undo(const std::string& set_path) {
  UndoCheck check;
  check.reading = judge_generation(set_path);
  switch (check.reading.state) {
    case GenerationReading::State::none:
      check.refusal = "no previous generation of " + set_path + " is kept";
      break;
    case GenerationReading::State::damaged:
    case GenerationReading::State::foreign:
      check.refusal =
          "the kept generation of " + set_path + " is not used: " + check.reading.detail;
      break;
    case GenerationReading::State::sound:
      if (std::string why = changed_since(set_path, check.reading.description); !why.empty()) {
        check.refusal = why + " since " + run_summary(check.reading.description) +
                        ": the generation does not fit the set, nothing was touched";
      } else {
        // The exchange writes the set where it stands, as a run does.
        check.refusal = set_write_refusal(set_path);
      }
      break;
  }
  return check;
}

CommitResult undo_file_set(const std::string& set_path,
                           const std::function<void()>& at_commit_point,
                           GenerationDescription* undone) {
  const UndoCheck check = check_undo(set_path);
  *undone = check.reading.description;
  if (!check.refusal.empty()) {
    CommitResult refused;
    refused.outcome = CommitResult::Outcome::refused;
    refused.failure = {FailedAction::undo, set_path, 0, check.refusal};
    return refused;
  }
  // Each member the last replacement touched changes back; the two sides of the
  // description change places.
  GenerationDescription swapped = check.reading.description;
  std::vector<StagedFile> entries;
  for (KeptMember& m : swapped.members) {
    StagedFile e;
    e.target = set_file_path(set_path, m.extension);
    e.kept = generation_file_path(set_path, m.extension);
    if (m.before.exists()) {
      e.staging = e.kept;  // the kept file comes back from its generation name
    } else {
      e.aside = e.kept;  // made by the replacement: the set's file goes to the generation
    }
    entries.push_back(std::move(e));
    std::swap(m.before, m.after);
  }
  swapped.undone = !swapped.undone;
  swapped.undone_time = swapped.undone ? process_control().now_seconds() : 0;
  swapped.undone_user = swapped.undone ? process_control().user_id() : 0;
  swapped.undone_user_name = swapped.undone ? process_control().user_name(swapped.undone_user) : "";
  // The description outlives the commit, which ends here.
  SetTransaction& transaction = begin_set_transaction();
  transaction.exchange_with_kept(std::move(entries), swapped);
  return transaction.commit(set_path, at_commit_point);
}

CommitResult forget_generation(const std::string& set_path,
                               const std::function<void()>& at_commit_point, bool* kept) {
  CommitResult result;
  const GenerationReading reading = judge_generation(set_path);
  *kept = !reading.files.empty();
  if (reading.state == GenerationReading::State::foreign) {
    result.outcome = CommitResult::Outcome::refused;
    result.failure = {FailedAction::undo, set_path, 0,
                      reading.detail + ": the generation is left as it is"};
    return result;
  }
  if (reading.files.empty()) return result;
  GenerationPlan plan;
  for (std::size_t i = 0; i < reading.files.size(); ++i) {
    plan.drops.push_back({reading.files[i], reading.infos[i]});
  }
  int opened = -1;
  if (const int e = directories().open_directory_of(reading.files.front(), &opened); e != 0) {
    result.outcome = CommitResult::Outcome::refused;
    result.failure = {FailedAction::open_directory, reading.files.front(), e, ""};
    return result;
  }
  OwnedFd directory(opened);
  at_commit_point();
  const std::string record = commit_record_path(set_path);
  if (const int e = write_commit_record(record, {}, plan, directory.get()); e != 0) {
    result.outcome = CommitResult::Outcome::refused;
    result.failure = {FailedAction::write, record, e, ""};
    return result;
  }
  // Past the commit point. A file that will not go leaves no generation either (the
  // description went first): a warning, and the record goes all the same.
  settle_generation({}, plan, &result.warnings);
  if (const int e = file_system().sync(directory.get()); e != 0) {
    result.warnings.push_back(failed_on(e, "flushing the directory of", record));
  }
  if (const int e = directories().remove(record); e != 0 && e != ENOENT) {
    result.warnings.push_back(failed_on(e, "removing", record) + "; the next run removes it");
  }
  return result;
}

}  // namespace kitprune
