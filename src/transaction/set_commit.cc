// The staged output set and its commit (the protocol is told in transaction.h; this file
// follows it top to bottom).
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/owned_fd.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "transaction/commit_record.h"
#include "transaction/generation.h"
#include "transaction/invariants.h"
#include "transaction/transaction.h"

namespace kitprune {

TransactionState& transaction_state() {
  // Never destroyed: the replacement under way ends by the process's end steps or its reset,
  // not by a destructor that runs after the record layer's state is gone.
  static TransactionState& state = *new TransactionState;
  return state;
}

// ---- The failure value.

std::string Failure::message() const {
  std::string text;
  switch (action) {
    case FailedAction::set_aside:
      text.append("no free name to set ").append(file).append(" aside");
      break;
    case FailedAction::hold:
      text.append("file in use, not replaced: ").append(file);
      break;
    case FailedAction::stage:
      text.append("no staged file to replace ").append(file);
      break;
    case FailedAction::undo:
      text = why;
      break;
    case FailedAction::replace:
      text = failed_on(error, "replacing", file);
      break;
    case FailedAction::write:
      text = failed_on(error, "writing", file);
      break;
    case FailedAction::open_directory:
      text = failed_on(error, "opening the directory of", file);
      break;
  }
  if (left_to_next_run) text.append("; the set is completed by the next run or by kitset recover");
  return text;
}

std::string Failure::reason() const {
  std::string text = file;
  text.append(": ");
  if (action == FailedAction::open_directory) text.append("its directory: ");
  text.append(!why.empty() ? why : error_text(error));
  if (left_to_next_run) text.append("; the replacement of the set is completed by the next run");
  return text;
}

namespace {

// A commit that stops with every target as it was; the end of the staging (end_staging)
// then removes the staging files.
CommitResult refusal(FailedAction action, const std::string& file, int error,
                     const std::string& why = "") {
  CommitResult result;
  result.outcome = CommitResult::Outcome::refused;
  result.failure = {action, file, error, why};
  return result;
}

bool refused(const CommitResult& result) {
  return result.outcome == CommitResult::Outcome::refused;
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

// The old file's hidden name while it waits to be removed: one that nothing has.
CommitResult find_aside_name(StagedFile& f) {
  for (int attempt = 1; attempt <= 100 && f.aside.empty(); ++attempt) {
    const std::string aside = staging_path_for(f.target, attempt) + "-old";
    FileInfo at;
    if (directories().stat_path(aside, false, &at) == 0 && !at.exists()) f.aside = aside;
  }
  if (f.aside.empty()) {
    return refusal(FailedAction::set_aside, f.target, 0, "no free hidden name beside it");
  }
  return {};
}

// From this many bytes on, the staged files are flushed at the same time, each on a thread
// of its own; fewer are flushed one after the other, cheaper than the threads.
constexpr std::uint64_t kFlushedTogether = std::uint64_t{1} << 20;

// Flushes the staged files given their final mode and closes them.
CommitResult flush_staged_files(std::vector<StagedFile>& files) {
  std::vector<int> fds;
  std::vector<int> errors;
  std::uint64_t bytes = 0;
  for (const StagedFile& f : files) {
    if (f.fd.open()) fds.push_back(f.fd.get());
    if (f.fd.open()) bytes += f.new_file.size;
  }
  if (bytes >= kFlushedTogether) {
    file_system().sync_together(fds, &errors);
  } else {
    for (int fd : fds) errors.push_back(file_system().sync(fd));
  }
  std::size_t next = 0;
  CommitResult refused;
  for (StagedFile& f : files) {
    if (!f.fd.open()) continue;
    int error = errors[next++];
    const int close_error = f.fd.reset();
    if (error == 0) error = close_error;
    if (error != 0 && refused.outcome != CommitResult::Outcome::refused) {
      refused = refusal(FailedAction::write, f.target, error);
    }
  }
  return refused;
}

// Gives each staged file its final mode, flushes it and takes its identity; finds the
// set-aside name of each file that goes.
CommitResult make_staged_files_durable(std::vector<StagedFile>& files) {
  const unsigned creation_mask = file_system().creation_mask();
  for (StagedFile& f : files) {
    if (f.removal()) {
      if (CommitResult r = find_aside_name(f); refused(r)) return r;
      continue;
    }
    if (!f.kept.empty() && f.staging == f.kept) {
      // An undo: the kept file comes back as it is, already flushed.
      const int e = directories().stat_path(f.staging, false, &f.new_file);
      if (e != 0 || !f.new_file.regular()) {
        return refusal(FailedAction::stage, f.staging, e, e != 0 ? "" : "the kept file is gone");
      }
      f.aside = f.staging + "-old";
      continue;
    }
    if (!f.fd.open()) return refusal(FailedAction::stage, f.target, 0, "not staged");
    // The identity that the record names is that of the flushed file; a flush changes none
    // of device, inode, size and owner, so a look before it serves.
    int error = give_final_mode(f.fd.get(), f.old_file, creation_mask, &f.new_file);
    if (error == 0 && !f.new_file.exists())
      error = file_system().stat_open(f.fd.get(), &f.new_file);
    if (error != 0) return refusal(FailedAction::write, f.target, error);
    f.aside = f.staging + "-old";
  }
  // Flushed after every mode is given, where they are large at the same time: their waits
  // on the device overlap.
  return flush_staged_files(files);
}

// The new files staged (given back by their channels, or still out where one was never
// closed) join the removals staged beside them, by target.
void gather_entries(std::vector<std::shared_ptr<LentFile>>& new_files,
                    std::vector<StagedFile>& files) {
  for (const std::shared_ptr<LentFile>& n : new_files) {
    if (n->removed) continue;
    const auto at = std::find_if(files.begin(), files.end(),
                                 [&](const StagedFile& f) { return f.target == n->name; });
    StagedFile& f = at != files.end() ? *at : files.emplace_back();
    f.target = n->name;
    f.staging = n->path;
    f.fd = std::move(n->fd);
  }
  new_files.clear();
  std::sort(files.begin(), files.end(),
            [](const StagedFile& a, const StagedFile& b) { return a.target < b.target; });
}

// Closes an owner of the transaction when a step of the commit ends, on every way out.
class ClosedOnExit {
 public:
  explicit ClosedOnExit(OwnedFd& fd) : fd_(fd) {}
  ClosedOnExit(const ClosedOnExit&) = delete;
  ClosedOnExit& operator=(const ClosedOnExit&) = delete;
  ~ClosedOnExit() { fd_.reset(); }

 private:
  OwnedFd& fd_;
};

}  // namespace

void SetTransaction::Holds::release() {
  for (int handle : handles_) file_locks().release_exclusive(handle);
  handles_.clear();
}

// ---- The entries of the replacement.

SetTransaction::~SetTransaction() { discard(); }

void SetTransaction::stage_removal(const std::string& target) {
  for (const StagedFile& f : files_) {
    if (f.target == target) return;
  }
  StagedFile f;
  f.target = target;
  files_.push_back(std::move(f));
}

std::vector<std::string> SetTransaction::discard_entries() {
  std::vector<std::string> stayed;
  // The kept files an undo would have brought back stay where they are.
  generation_ = GenerationPlan();
  undo_ = nullptr;
  for (StagedFile& f : files_) {
    f.fd.reset();
    if (f.removal() || f.staging == f.kept) continue;
    if (const int e = directories().remove(f.staging); e != 0 && e != ENOENT) {
      stayed.push_back(f.staging);
    }
  }
  files_.clear();
  return stayed;
}

std::vector<std::string> SetTransaction::discard() {
  std::vector<std::string> stayed;
  // A file still out on a channel was closed there first (the end of the process closes the
  // channels before it ends the staging).
  for (const std::shared_ptr<LentFile>& n : new_files_) {
    if (n->removed) continue;
    n->fd.reset();
    n->removed = true;
    if (const int e = directories().remove(n->path); e != 0 && e != ENOENT) {
      stayed.push_back(n->path);
    }
  }
  new_files_.clear();
  staging_ = false;
  for (const std::string& name : discard_entries()) stayed.push_back(name);
  return stayed;
}

int SetTransaction::stage_new_file(const std::string& target, std::shared_ptr<LentFile>* file) {
  auto made = std::make_shared<LentFile>();
  made->name = target;
  int error = EEXIST;
  int fd = -1;
  // Private while it is written: its final mode comes just before the commit.
  for (int attempt = 1; attempt <= 100 && error == EEXIST; ++attempt) {
    made->path = staging_path_for(target, attempt);
    error = file_system().create_new(made->path, 0600, &fd);
  }
  if (error != 0) return error;
  made->fd.reset(fd);
  *file = made;
  const auto at = std::find_if(new_files_.begin(), new_files_.end(),
                               [&](const auto& n) { return n->name == target; });
  if (at == new_files_.end()) {
    new_files_.push_back(std::move(made));
  } else if ((*at)->removed) {
    // Its channel removed the one before: the new one comes last.
    new_files_.erase(at);
    new_files_.push_back(std::move(made));
  } else {
    // The one staged before for the target goes; the new one takes its place.
    (*at)->fd.reset();
    (*at)->removed = true;
    directories().remove((*at)->path);
    *at = std::move(made);
  }
  return 0;
}

std::shared_ptr<LentFile> SetTransaction::staged_file_of(const std::string& target) const {
  for (const std::shared_ptr<LentFile>& n : new_files_) {
    if (n->name == target && !n->removed) return n;
  }
  return nullptr;
}

// ---- The one under way in the process.

SetTransaction& begin_set_transaction() {
  discard_set_transaction();
  std::unique_ptr<SetTransaction>& under_way = transaction_state().under_way;
  under_way = std::make_unique<SetTransaction>();
  transaction_state().committed = false;
  KITPRUNE_CHECK(TransactionInvariants::idle(*under_way));
  return *under_way;
}

bool staging_active() {
  const std::unique_ptr<SetTransaction>& under_way = transaction_state().under_way;
  return under_way != nullptr && under_way->staging();
}

bool output_committed() { return transaction_state().committed; }

std::vector<std::string> discard_set_transaction() {
  std::unique_ptr<SetTransaction>& under_way = transaction_state().under_way;
  if (under_way == nullptr) return {};
  return under_way->discard();
}

// ---- The commit.

// Whose identity an old file had, and whether it may be replaced now.
CommitResult SetTransaction::look_at_targets() {
  for (StagedFile& f : files_) {
    if (const int e = directories().stat_path(f.target, false, &f.old_file); e != 0) {
      return refusal(FailedAction::replace, f.target, e);
    }
    if (!f.old_file.regular()) continue;
    int handle = -1;
    bool held = false;
    const Status claimed = file_locks().claim_exclusive(f.target, &handle, &held, true);
    if (!held) {
      return refusal(FailedAction::hold, f.target, 0,
                     claimed.why.empty() ? "in use by another process" : claimed.why);
    }
    holds_.add(handle);
  }
  return {};
}

// A move failed after the commit point: the moves are undone with the record, or, where
// that fails too, the record stays for the next run to complete the replacement.
CommitResult SetTransaction::after_failed_move(std::size_t failed, int error,
                                               const std::string& record) {
  CommitResult result = refusal(FailedAction::replace, files_[failed].target, error);
  // The moves back reach the disk before the record goes: a power cut that kept the record's
  // removal and only some of them would leave a mix that no record names.
  const bool rolled_back = roll_back(files_, failed + 1) &&
                           file_system().sync(directory_.get()) == 0 &&
                           directories().remove(record) == 0;
  // Should the record's removal not reach the disk, the record brings the new set back
  // after a crash, which is no mix either.
  transaction_state().committed = false;
  if (rolled_back) {
    KITPRUNE_CHECK(check_rolled_back(files_));
    if (const int e = file_system().sync(directory_.get()); e != 0) {
      result.warnings.push_back(failed_on(e, "flushing the directory of", record));
    }
    return result;
  }
  // Neither way through: the record stays, and the next run completes the replacement.
  result.outcome = CommitResult::Outcome::unfinished;
  result.failure.left_to_next_run = true;
  return result;
}

// The new set stands: what is left to do goes to a later run where it fails.
void SetTransaction::remove_old_contents(const std::string& record, bool kept,
                                         CommitResult& result) {
  if (const int e = file_system().sync(directory_.get()); e != 0) {
    result.warnings.push_back(failed_on(e, "flushing the directory of", files_.front().target) +
                              " after the replacement");
  }
  for (const StagedFile& f : files_) {
    const std::string* old_contents = old_file_name(f);
    // Kept, the old file went to its generation name.
    if (old_contents == nullptr || (kept && !f.kept.empty())) continue;
    if (const int e = directories().remove(*old_contents); e != 0 && e != ENOENT) {
      std::string warning = failed_on(e, "removing the old contents of", f.target);
      warning.append(" (").append(*old_contents).append("); the next run removes them");
      result.warnings.push_back(warning);
    }
  }
  // 5. The record (freed beside the end, as the old generation was, where that was large).
  const int e = frees_beside(generation_) ? directories().remove_freeing_later(record)
                                          : directories().remove(record);
  if (e != 0 && e != ENOENT) {
    result.warnings.push_back(failed_on(e, "removing", record) + "; the next run removes it");
  }
}

// The steps of the commit (THE COMMIT in transaction.h), all but the end of the staging. The
// directory's descriptor is closed on every way out, a thrown end at the commit point too.
CommitResult SetTransaction::replace_set(const std::string& set_path,
                                         const std::function<void()>& at_commit_point) {
  // 1. Everything that can fail comes before the record: up to then a failure leaves every
  // target as it was. Nothing may hold an old file while it is replaced; the holds last
  // until all are moved.
  if (CommitResult r = look_at_targets(); refused(r)) return r;
  // A removal of a file that is not there has nothing to do.
  std::erase_if(files_, [](const StagedFile& f) { return f.removal() && !f.old_file.exists(); });
  if (CommitResult r = make_staged_files_durable(files_); refused(r)) return r;
  if (files_.empty()) return {};
  // What becomes of the set's generation: the record carries the new description's text and
  // the kept names, which step 4 writes after the moves; nothing of it is written here.
  plan_generation(set_path, files_, undo_, generation_);
  if (undo_ != nullptr && !generation_.keep) {
    return refusal(FailedAction::undo, set_path, 0,
                   generation_.notes.empty() ? "the generation cannot be exchanged"
                                             : generation_.notes.front());
  }
  const std::string& first = files_.front().target;
  int directory_fd = -1;
  if (const int e = directories().open_directory_of(first, &directory_fd); e != 0) {
    return refusal(FailedAction::open_directory, first, e);
  }
  directory_.reset(directory_fd);
  const ClosedOnExit directory_closed(directory_);
  KITPRUNE_CHECK(TransactionInvariants::at_commit_point(*this));
  at_commit_point();

  // 2. The record, flushed with its directory: the commit point.
  const std::string record = commit_record_path(set_path);
  if (const int e = write_commit_record(record, files_, generation_, directory_.get()); e != 0) {
    return refusal(FailedAction::write, record, e);
  }
  transaction_state().committed = true;

  // 3. The moves. One that fails is undone with those before it, and the record goes.
  for (std::size_t i = 0; i < files_.size(); ++i) {
    StagedFile& f = files_[i];
    KITPRUNE_CHECK(check_moves_in_order(files_, i));
    int error = 0;
    while (error == 0 && !moved_into_place(f)) error = move_forward(f);
    if (error != 0) return after_failed_move(i, error, record);
  }
  // 4. The generation settled; the directory flushed, the old contents and the record removed.
  return settle_and_remove(set_path, record);
}

CommitResult SetTransaction::settle_and_remove(const std::string& set_path,
                                               const std::string& record) {
  CommitResult result;
  KITPRUNE_CHECK(check_moved(files_, false));
  if (!generation_.said.empty()) result.warnings.push_back(generation_.said);
  // The moves reach the disk before any kept file takes its generation name: a name change
  // of the settling that a power cut kept without the moves before it would leave a state
  // that no record fits.
  int flushed = generation_.keep ? file_system().sync(directory_.get()) : 0;
  const std::string why = flushed != 0 ? failed_on(flushed, "flushing the directory of", record)
                                       : settle_generation(files_, generation_);
  if (!why.empty()) {
    // The generation is never worth a stuck set: none this time, and the commit ends as it
    // would without one. Its old files go only once the moves are on the disk (a removal
    // kept without the move before it could take a new file); where they cannot be made so,
    // or one would not go, the record keeps them for the next run, which removes them.
    result.warnings.push_back(why + ": no generation of " + set_path + " is kept this time");
    if (flushed != 0) flushed = file_system().sync(directory_.get());
    if (flushed != 0 || !give_up_generation(files_, generation_)) {
      if (flushed != 0) {
        result.warnings.push_back(failed_on(flushed, "flushing the directory of", record));
      }
      result.warnings.push_back("the old files of " + set_path +
                                " are removed by the next run or by kitset recover");
      return result;
    }
  }
  remove_old_contents(record, generation_.keep, result);
  return result;
}

// The one end of a commit's staging: a refused commit removes the staging files; one that
// moved files leaves them to the set (or, unfinished, to the record).
void SetTransaction::end_staging(CommitResult& result) {
  KITPRUNE_CHECK(TransactionInvariants::at_end_of_staging(*this));
  if (refused(result)) {
    result.leftovers = discard();
    return;
  }
  files_.clear();
  generation_ = GenerationPlan();
  undo_ = nullptr;
  staging_ = false;
}

void SetTransaction::exchange_with_kept(std::vector<StagedFile> entries,
                                        const GenerationDescription& undo) {
  files_ = std::move(entries);
  undo_ = &undo;
}

CommitResult SetTransaction::commit(const std::string& set_path,
                                    const std::function<void()>& at_commit_point) {
  gather_entries(new_files_, files_);
  KITPRUNE_CHECK(TransactionInvariants::before_commit(*this));
  // The holds are let go after the staging ends, the directory closed before.
  struct Released {
    Holds& holds;
    ~Released() { holds.release(); }
  } released{holds_};
  CommitResult result = replace_set(set_path, at_commit_point);
  end_staging(result);
  // The old generation's blocks, where they were freed beside the last steps.
  directories().wait_for_freeing();
  return result;
}

}  // namespace kitprune
