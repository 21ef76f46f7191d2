// The staged output set and its commit (the protocol is told in transaction.h; this file
// follows it top to bottom).
#include <algorithm>
#include <cerrno>

#include "platform/owned_fd.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "transaction/commit_record.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

Staging& staging() { return transaction_state().staging; }

void close_kept(StagedFile& f) {
  if (f.fd >= 0) file_system().close(f.fd);
  f.fd = -1;
}

// Holds of the old files: while one is held, no other process opens it.
class Holds {
 public:
  ~Holds() { release(); }
  void add(int handle) { handles_.push_back(handle); }
  void release() {
    for (int handle : handles_) file_locks().release_exclusive(handle);
    handles_.clear();
  }

 private:
  std::vector<int> handles_;
};

// A commit that stops with every target as it was; the end of the staging (end_staging)
// then removes the staging files.
CommitResult refusal(const std::string& description, const std::string& file,
                     const std::string& why) {
  CommitResult result;
  result.outcome = CommitResult::Outcome::refused;
  result.description = description;
  result.reason = file + ": " + why;
  return result;
}

// Undoes the moves of files[0..count), last first; false when one could not be undone.
bool roll_back(std::vector<StagedFile>& files, std::size_t count) {
  bool whole = true;
  for (std::size_t i = count; i-- > 0;) {
    StagedFile& f = files[i];
    while (f.state != EntryState::staged) {
      if (move_back(f) != 0) {
        whole = false;
        break;
      }
    }
  }
  return whole;
}

// Whose identity an old file had, and whether it may be replaced now.
CommitResult look_at_targets(std::vector<StagedFile>& files, Holds& holds) {
  for (StagedFile& f : files) {
    if (const int e = directories().stat_path(f.target, false, &f.old_file); e != 0) {
      return refusal(error_text(e) + ": replacing " + f.target, f.target, error_text(e));
    }
    if (!f.old_file.regular()) continue;
    int handle = -1;
    bool held = false;
    std::string why;
    file_locks().claim_exclusive(f.target, &handle, &held, &why);
    if (!held) {
      return refusal("file in use, not replaced: " + f.target, f.target,
                     why.empty() ? "in use by another process" : why);
    }
    holds.add(handle);
  }
  return {};
}

// Gives each staged file its final mode, flushes it and takes its identity; finds the
// set-aside name of each file that goes.
CommitResult make_staged_files_durable(std::vector<StagedFile>& files) {
  const unsigned creation_mask = file_system().creation_mask();
  for (StagedFile& f : files) {
    if (f.removal()) {
      // The old file's hidden name while it waits to be removed: one that nothing has.
      for (int attempt = 1; attempt <= 100 && f.aside.empty(); ++attempt) {
        const std::string aside = staging_path_for(f.target, attempt) + "-old";
        FileInfo at;
        if (directories().stat_path(aside, false, &at) == 0 && !at.exists()) f.aside = aside;
      }
      if (f.aside.empty()) {
        return refusal("no free name to set " + f.target + " aside", f.target,
                       "no free hidden name beside it");
      }
      continue;
    }
    if (!f.kept.empty() && f.staging == f.kept) {
      // An undo: the kept file comes back as it is, already flushed.
      if (const int e = directories().stat_path(f.staging, false, &f.new_file); e != 0 || !f.new_file.regular()) {
        return refusal("the kept " + f.target + " is gone", f.staging, e != 0 ? error_text(e) : "gone");
      }
      f.aside = f.staging + "-old";
      continue;
    }
    if (f.fd < 0) return refusal("no staged file to replace " + f.target, f.target, "not staged");
    int error = give_final_mode(f.fd, f.old_file, creation_mask);
    if (error == 0) error = file_system().sync(f.fd);
    if (error == 0) error = file_system().stat_open(f.fd, &f.new_file);
    const int close_error = file_system().close(f.fd);
    f.fd = -1;
    if (error == 0) error = close_error;
    if (error != 0) {
      return refusal(error_text(error) + ": writing " + f.target, f.target, error_text(error));
    }
    f.aside = f.staging + "-old";
  }
  return {};
}

}  // namespace

// ---- The entries of the replacement.

void join_record_end() {
  static bool joined = false;
  if (joined) return;
  joined = true;
  set_record_end_steps({discard_staged_entries, release_set_locks});
}

void begin_staging() {
  join_record_end();
  discard_staging();
  hold_new_files();
}

bool staging_active() { return new_files_held(); }

bool output_committed() { return new_files_in_place(); }

void stage_removal(const std::string& target) {
  join_record_end();
  for (const StagedFile& f : staging().files) {
    if (f.target == target) return;
  }
  StagedFile f;
  f.target = target;
  staging().files.push_back(f);
}

std::vector<std::string> discard_staged_entries() {
  std::vector<std::string> stayed;
  // A new description that no record needs; the kept files an undo would have brought back
  // stay where they are.
  if (const std::string& d = staging().generation.description; !d.empty()) {
    if (const int e = directories().remove(d); e != 0 && e != ENOENT) stayed.push_back(d);
  }
  staging().generation = GenerationPlan();
  for (StagedFile& f : staging().files) {
    close_kept(f);
    if (f.removal() || f.staging == f.kept) continue;
    if (const int e = directories().remove(f.staging); e != 0 && e != ENOENT) {
      stayed.push_back(f.staging);
    }
  }
  staging().files.clear();
  return stayed;
}

std::vector<std::string> discard_staging() {
  std::vector<std::string> stayed = discard_new_files();
  for (const std::string& name : discard_staged_entries()) stayed.push_back(name);
  return stayed;
}

// ---- The commit.

namespace {

// The new files the record layer held join the removals staged beside them, by target.
void gather_entries(std::vector<StagedFile>& files) {
  for (NewFile& n : take_new_files()) {
    const auto at = std::find_if(files.begin(), files.end(),
                                 [&](const StagedFile& f) { return f.target == n.target; });
    StagedFile& f = at != files.end() ? *at : files.emplace_back();
    f.target = n.target;
    f.staging = n.staging;
    f.fd = n.fd;
  }
  std::sort(files.begin(), files.end(),
            [](const StagedFile& a, const StagedFile& b) { return a.target < b.target; });
}

// A move failed after the commit point: the moves are undone with the record, or, where
// that fails too, the record stays for the next run to complete the replacement.
CommitResult after_failed_move(std::vector<StagedFile>& files, std::size_t failed, int error,
                               const std::string& record, const OwnedFd& directory) {
  const StagedFile& f = files[failed];
  const std::string description = error_text(error) + ": replacing " + f.target;
  if (roll_back(files, failed + 1) && directories().remove(record) == 0) {
    // Should the record's removal not reach the disk, the record brings the new set back
    // after a crash, which is no mix either.
    note_new_files_in_place(false);
    CommitResult result = refusal(description, f.target, error_text(error));
    if (const int e = file_system().sync(directory.get()); e != 0) {
      result.warnings.push_back(error_text(e) + ": flushing the directory of " + record);
    }
    return result;
  }
  // Neither way through: the record stays, and the next run completes the replacement.
  note_new_files_in_place(false);
  CommitResult result;
  result.outcome = CommitResult::Outcome::unfinished;
  result.description = description + "; the set is completed by the next run or by kitset recover";
  result.reason = f.target + ": " + error_text(error) +
                  "; the replacement of the set is completed by the next run";
  return result;
}

// The new set stands: what is left to do goes to a later run where it fails.
void remove_old_contents(const std::vector<StagedFile>& files, const std::string& record,
                         bool kept, const OwnedFd& directory, CommitResult& result) {
  if (const int e = file_system().sync(directory.get()); e != 0) {
    result.warnings.push_back(error_text(e) + ": flushing the directory of " +
                              files.front().target + " after the replacement");
  }
  for (const StagedFile& f : files) {
    const std::string* old_contents =
        f.state == EntryState::exchanged                                       ? &f.staging
        : f.state == EntryState::moved_aside || f.state == EntryState::removed ? &f.aside
                                                                               : nullptr;
    // Kept, the old file went to its generation name.
    if (old_contents == nullptr || (kept && !f.kept.empty())) continue;
    if (const int e = directories().remove(*old_contents); e != 0 && e != ENOENT) {
      result.warnings.push_back(error_text(e) + ": removing the old contents of " + f.target +
                                " (" + *old_contents + "); the next run removes them");
    }
  }
  // 5. The record.
  if (const int e = directories().remove(record); e != 0 && e != ENOENT) {
    result.warnings.push_back(error_text(e) + ": removing " + record + "; the next run removes it");
  }
}

// The steps of the commit (THE COMMIT in transaction.h), all but the end of the staging. The
// directory's descriptor is closed on every way out, a thrown end at the commit point too.
CommitResult replace_set(std::vector<StagedFile>& files, const std::string& set_path,
                         const GenerationDescription* undo,
                         const std::function<void()>& at_commit_point, Holds& holds) {
  // 1. Everything that can fail comes before the record: up to then a failure leaves every
  // target as it was. Nothing may hold an old file while it is replaced; the holds last
  // until all are moved.
  if (CommitResult r = look_at_targets(files, holds); r.outcome != CommitResult::Outcome::done) {
    return r;
  }
  // A removal of a file that is not there has nothing to do.
  std::erase_if(files, [](const StagedFile& f) { return f.removal() && !f.old_file.exists(); });
  if (CommitResult r = make_staged_files_durable(files); r.outcome != CommitResult::Outcome::done) {
    return r;
  }
  if (files.empty()) return {};
  // What becomes of the set's generation; its new description is written here, before the
  // record that names it.
  GenerationPlan& generation = staging().generation;
  plan_generation(set_path, files, undo, generation);
  if (undo != nullptr && !generation.keep) {
    return refusal("the generation cannot be exchanged", set_path,
                   generation.notes.empty() ? "no description written" : generation.notes.front());
  }
  int directory_fd = -1;
  if (const int e = directories().open_directory_of(files.front().target, &directory_fd); e != 0) {
    return refusal(error_text(e) + ": opening the directory of " + files.front().target,
                   files.front().target, "its directory: " + error_text(e));
  }
  const OwnedFd directory(directory_fd);
  at_commit_point();

  // 2. The record, flushed with its directory: the commit point.
  const std::string record = commit_record_path(set_path);
  if (const int e = write_commit_record(record, files, generation, directory.get()); e != 0) {
    return refusal(error_text(e) + ": writing " + record, record, error_text(e));
  }
  note_new_files_in_place(true);

  // 3. The moves. One that fails is undone with those before it, and the record goes.
  for (std::size_t i = 0; i < files.size(); ++i) {
    StagedFile& f = files[i];
    int error = 0;
    while (error == 0 && !moved_into_place(f)) error = move_forward(f);
    if (error != 0) return after_failed_move(files, i, error, record, directory);
  }
  // 4. The generation settled; the directory flushed, the old contents and the record removed.
  CommitResult result;
  if (!settle_generation(files, generation, &result.warnings)) {
    // The new set stands; the record keeps what the generation still needs, for the next run
    // (or kitset recover) to settle, with the old contents it would keep.
    if (const int e = file_system().sync(directory.get()); e != 0) {
      result.warnings.push_back(error_text(e) + ": flushing the directory of " + record);
    }
    result.warnings.push_back("the kept generation of " + set_path +
                              " is settled by the next run or by kitset recover");
    return result;
  }
  remove_old_contents(files, record, generation.keep, directory, result);
  return result;
}

// The one end of a commit's staging: a refused commit removes the staging files; one that
// moved files leaves them to the set (or, unfinished, to the record).
void end_staging(CommitResult& result) {
  if (result.outcome == CommitResult::Outcome::refused) {
    result.leftovers = discard_staging();
    return;
  }
  staging().files.clear();
  staging().generation = GenerationPlan();
  stop_holding_new_files();
}

}  // namespace

CommitResult commit_staging(const std::string& set_path,
                            const std::function<void()>& at_commit_point) {
  join_record_end();
  gather_entries(staging().files);
  // The holds are let go after the staging ends, the directory closed before.
  Holds holds;
  CommitResult result = replace_set(staging().files, set_path, nullptr, at_commit_point, holds);
  // Why no generation was kept is no warning: a run says nothing of the generation but where
  // it drops one for room (kitset check and kitset undo --show tell what stands).
  end_staging(result);
  return result;
}

CommitResult commit_exchange(const std::string& set_path, std::vector<StagedFile> entries,
                             const GenerationDescription& undo,
                             const std::function<void()>& at_commit_point) {
  join_record_end();
  discard_staging();
  staging().files = std::move(entries);
  Holds holds;
  CommitResult result = replace_set(staging().files, set_path, &undo, at_commit_point, holds);
  end_staging(result);
  return result;
}

}  // namespace kitprune
