// The kept generation as part of a recorded replacement (transaction.h, THE GENERATION):
// what a commit plans for it before its point, and what is done with it after the moves.
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/owned_fd.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "transaction/commit_record.h"
#include "transaction/generation.h"
#include "transaction/invariants.h"

namespace kitprune {
namespace {

// From this many bytes of an old generation on, its files are freed beside the next steps.
constexpr std::uint64_t kFreedBeside = std::uint64_t{1} << 20;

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

// Renames `from` to `to` where nothing has `to`: 0, or an errno value (EEXIST where something
// has it). Where the system cannot rename so (EINVAL, or other file systems' own answers), a
// look comes first: under the lock and the record only an intruder could take the name.
int rename_to_free_name(const std::string& from, const std::string& to) {
  const int error = directories().rename_noreplace(from, to);
  if (error == 0 || error == EEXIST || error == ENOENT) return error;
  FileInfo at;
  if (const int e = directories().stat_path(to, false, &at); e != 0) return e;
  return at.exists() ? EEXIST : directories().rename(from, to);
}

// Whether `info` is a file this run may count as its own at a generation name: this user's
// regular file.
bool own_file(const FileInfo& info, unsigned user) { return info.regular() && info.owner == user; }

// Writes the description afresh at its staging name, flushed, and moves it to its name,
// which nothing else may have: "", or why not. An own file at the staging name is an earlier
// try's, cut short (the lock and the record keep every other run away); anything else there
// is not ours to remove. A description root makes for another user's record is hers: only
// the new file made here changes owner.
std::string put_description(const GenerationPlan& plan) {
  KITPRUNE_CHECK(check_description(plan));
  const std::string& path = plan.description;
  const std::string& text = plan.text;
  const std::string staging = path + "-new";
  int opened = -1;
  int made = file_system().create_new(staging, 0600, &opened);
  if (made == EEXIST) {
    FileInfo at;
    if (const int e = directories().stat_path(staging, false, &at); e != 0) {
      return failed_on(e, staging);
    }
    if (!own_file(at, process_control().user_id()) || at.links != 1) {
      return staging + ": the name is taken by " + what_stands(at);
    }
    if (const int e = directories().remove(staging); e != 0 && e != ENOENT) {
      return failed_on(e, "removing", staging);
    }
    made = file_system().create_new(staging, 0600, &opened);
  }
  if (made != 0) return failed_on(made, "writing", staging);
  OwnedFd fd(opened);
  int error = plan.given ? file_system().set_owner(fd.get(), plan.owner, plan.group) : 0;
  if (error == 0) error = file_system().write_at(fd.get(), text.data(), text.size(), 0);
  if (error == 0) error = file_system().sync(fd.get());
  if (const int close_error = fd.reset(); error == 0) error = close_error;
  if (error != 0) {
    directories().remove(staging);
    return failed_on(error, "writing", staging);
  }
  // The description that an undo replaces, or an earlier try's, is this user's file of one
  // link: it gives way. Anything else at the name is not ours to replace.
  FileInfo at;
  error = rename_to_free_name(staging, path);
  if (error == EEXIST && directories().stat_path(path, false, &at) == 0 &&
      own_file(at, process_control().user_id()) && at.links == 1) {
    error = directories().rename(staging, path);
  } else if (error == EEXIST) {
    directories().remove(staging);
    return path + ": the name is taken by " + what_stands(at);
  }
  if (error != 0) {
    directories().remove(staging);
    return failed_on(error, "moving the description to", path);
  }
  return "";
}

// The old file that this process's commit just moved goes straight to its generation name,
// which nothing may have taken since the drops: one call. Anything else gets the careful look.
bool kept_at_once(const StagedFile& e) {
  const std::string* old = old_file_name(e);
  return old != nullptr && *old != e.kept && directories().rename_noreplace(*old, e.kept) == 0;
}

// Moves the entry's old file to its kept name (or finds it there): "", or why not.
std::string keep_old_file(const StagedFile& e, bool fresh) {
  if (fresh && kept_at_once(e)) return "";
  FileInfo at;
  if (const int error = directories().stat_path(e.kept, false, &at); error != 0) {
    return failed_on(error, e.kept);
  }
  if (is_old_file(at, e)) return "";
  for (const std::string* name : {&e.staging, &e.aside}) {
    FileInfo old;
    if (name->empty() || *name == e.kept || directories().stat_path(*name, false, &old) != 0 ||
        !is_old_file(old, e)) {
      continue;
    }
    if (const int error = rename_to_free_name(*name, e.kept); error == EEXIST) {
      return e.kept + ": the name is taken by " + what_stands(at);
    } else if (error != 0) {
      return failed_on(error, "keeping the old " + e.target + " as", e.kept);
    }
    return "";
  }
  return "the old " + e.target + " is gone";
}

// What stands at a generation name that is not this run's own (another user's file, a
// directory, a FIFO, a symbolic link), or at the new description's name anything but an own
// file of one link: the first such name and what it is, or "".
std::string generation_name_taken(const std::string& set_path, const GenerationReading& standing,
                                  unsigned user, bool* quiet) {
  for (std::size_t i = 0; i < standing.files.size(); ++i) {
    if (!own_file(standing.infos[i], user)) {
      return standing.files[i] + ": the name is taken by " + what_stands(standing.infos[i]);
    }
  }
  const std::string staging = generation_staging_path(set_path);
  FileInfo at;
  if (const int e = directories().stat_path(staging, false, &at); e != 0) {
    *quiet = true;  // as a generation name that cannot be looked at: no generation, no word
    return failed_on(e, staging);
  }
  if (at.exists() && (!own_file(at, user) || at.links != 1)) {
    return staging + ": the name is taken by " + what_stands(at);
  }
  return "";
}

// No generation this time, for what stands at a generation name (`taken`). Another user's
// file there is not ours to use or to remove, nor is anything of that generation; of this
// user's, the files that are files go.
void plan_no_generation(const GenerationReading& standing, unsigned user, bool undo,
                        const std::string& taken, bool quiet, GenerationPlan& plan) {
  if (undo) {
    plan.notes.push_back(taken + ": the generation cannot be exchanged");
    return;
  }
  const bool foreign = standing.state == GenerationReading::State::foreign;
  plan.notes.push_back(taken + ": no generation is kept this time" +
                       (foreign ? ", the one there is left as it is" : ""));
  if (!quiet) plan.said = plan.notes.back();
  if (foreign) return;
  for (std::size_t i = 0; i < standing.files.size(); ++i) {
    if (own_file(standing.infos[i], user)) {
      plan.drops.push_back({standing.files[i], standing.infos[i]});
    }
  }
}

}  // namespace

void plan_generation(const std::string& set_path, std::vector<StagedFile>& files,
                     const GenerationDescription* undo, GenerationPlan& plan) {
  plan = GenerationPlan();
  const unsigned user = process_control().user_id();
  const GenerationReading standing = judge_generation(set_path, user);
  bool quiet = false;
  if (std::string taken = generation_name_taken(set_path, standing, user, &quiet); !taken.empty()) {
    plan_no_generation(standing, user, undo != nullptr, taken, quiet, plan);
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

bool frees_beside(const GenerationPlan& plan) {
  std::uint64_t bytes = 0;
  for (const GenerationPlan::Drop& drop : plan.drops) bytes += drop.file.size;
  return bytes >= kFreedBeside;
}

std::string settle_generation(const std::vector<StagedFile>& entries, const GenerationPlan& plan) {
  std::string why;
  // A large generation's blocks are freed beside the steps that follow (the caller waits at
  // its end); a small one's go at once, cheaper than the threads that would free them.
  const bool later = frees_beside(plan);
  for (const GenerationPlan::Drop& drop : plan.drops) {
    // Only the regular file dropped is removed, never what has its name now.
    bool removed = false;
    const int e = directories().remove_file(drop.path, drop.file, later, &removed);
    if (e != 0 && e != ENOENT && why.empty()) {
      why = failed_on(e, "removing", drop.path) + " of the previous generation";
    }
  }
  if (!why.empty() || !plan.keep) return why;
  for (const StagedFile& e : entries) {
    if (e.kept.empty() || !e.old_file.exists()) continue;
    if (why = keep_old_file(e, plan.fresh); !why.empty()) return why;
  }
  if (plan.fresh || !holds_text(plan.description, plan.text)) {
    why = put_description(plan);
  }
  return why;
}

bool give_up_generation(const std::vector<StagedFile>& entries, const GenerationPlan& plan) {
  if (!plan.keep) return true;
  bool whole = true;
  for (const StagedFile& e : entries) {
    if (e.kept.empty() || !e.old_file.exists()) continue;
    for (const std::string* name : {&e.kept, &e.staging, &e.aside}) {
      FileInfo at;
      if (name->empty()) continue;
      if (directories().stat_path(*name, false, &at) != 0) {
        whole = false;
        continue;
      }
      if (!is_old_file(at, e)) continue;
      if (const int error = directories().remove(*name); error != 0 && error != ENOENT) {
        whole = false;
      }
    }
  }
  return whole;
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
  if (std::string why = settle_generation({}, plan); !why.empty()) result.warnings.push_back(why);
  if (const int e = file_system().sync(directory.get()); e != 0) {
    result.warnings.push_back(failed_on(e, "flushing the directory of", record));
  }
  if (const int e = directories().remove(record); e != 0 && e != ENOENT) {
    result.warnings.push_back(failed_on(e, "removing", record) + "; the next run removes it");
  }
  directories().wait_for_freeing();
  return result;
}

}  // namespace kitprune
