// The record of a replacement (its format is in transaction.h), the hidden names of a set,
// and the moves of one entry.
#include "transaction/commit_record.h"

#include <cerrno>
#include <utility>

#include "platform/owned_fd.h"
#include "records/set_names.h"
#include "transaction/generation.h"
#include "transaction/invariants.h"
#include "transaction/record_text.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

constexpr std::string_view kFirstLine = "kitprune commit 3";
constexpr std::string_view kFirstLineTwo = "kitprune commit 2";
constexpr std::string_view kFirstLineOne = "kitprune commit 1";
constexpr std::string_view kLastLine = "end";
constexpr std::size_t kLargestRecord = 65536;

std::string entry_line(const StagedFile& e) {
  std::string line = hex_of(last_part(e.target));
  line.append("\t").append(e.removal() ? "" : hex_of(last_part(e.staging)));
  line.append("\t").append(hex_of(last_part(e.aside)));
  line.append("\t").append(std::to_string(e.new_file.device));
  line.append(" ").append(std::to_string(e.new_file.inode));
  line.append(" ").append(std::to_string(e.new_file.size));
  line.append(" ").append(std::to_string(e.new_file.owner));
  line.append("\t").append(e.old_file.exists() ? "1" : "0");
  line.append(" ").append(std::to_string(e.old_file.device));
  line.append(" ").append(std::to_string(e.old_file.inode));
  return line.append("\t").append(hex_of(last_part(e.kept)));
}

std::string plan_line(std::string_view kind, const std::string& path, const FileInfo& file) {
  std::string line(kind);
  line.append("\t").append(hex_of(last_part(path))).append("\t");
  line.append(std::to_string(file.device)).append(" ").append(std::to_string(file.inode));
  return line;
}

// Whether `name` is "." TARGET ".kitprune-" DIGITS, a staging name of TARGET; with `old`,
// the same followed by "-old".
bool is_staging_name_of(std::string_view name, std::string_view target, bool old) {
  std::string start(".");
  start.append(target).append(".kitprune-");
  if (name.size() <= start.size() || name.compare(0, start.size(), start) != 0) return false;
  name.remove_prefix(start.size());
  if (old) {
    if (name.size() < 4 || name.substr(name.size() - 4) != "-old") return false;
    name.remove_suffix(4);
  }
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_member_of(std::string_view name, std::string_view set_name) {
  for (const SetMember& member : kSetMembers) {
    if (name.size() == set_name.size() + 4 && name.substr(0, set_name.size()) == set_name &&
        name[set_name.size()] == '.' && name.substr(set_name.size() + 1) == member.extension) {
      return true;
    }
  }
  return false;
}

// The entry of one line of a record of the set `set_name`; false for a line that is
// malformed or names anything but the set's own files in its own directory.
bool parse_entry(std::string_view line, const std::string& prefix, const std::string& set_name,
                 int version, unsigned record_owner, StagedFile* e) {
  const bool version_one = version == 1;
  const auto fields = split_at(line, '\t');
  if (fields.size() != (version >= 3 ? 6u : 5u)) return false;
  std::string target, staging, aside, kept;
  if (!from_hex(fields[0], &target) || !from_hex(fields[1], &staging) ||
      !from_hex(fields[2], &aside) || (version >= 3 && !from_hex(fields[5], &kept))) {
    return false;
  }
  // Only the set's own names: a record cannot send a move anywhere else, nor to another
  // file of the directory. The kept name is the target's generation name; an undo brings
  // the kept file back from there (its staging name) or sends a file there (a removal).
  if (!is_member_of(target, set_name)) return false;
  const std::string kept_name = "." + target + ".kitprune-prev";
  if (!kept.empty() && kept != kept_name) return false;
  const bool removal = staging.empty();
  const bool staged_or_kept =
      is_staging_name_of(staging, target, false) || (!kept.empty() && staging == kept);
  if (removal ? !is_staging_name_of(aside, target, true) && (kept.empty() || aside != kept)
              : !staged_or_kept || aside != staging + "-old") {
    return false;
  }
  const auto identity = split_at(fields[3], ' ');
  const auto old = split_at(fields[4], ' ');
  if (identity.size() != (version_one ? 3u : 4u) || old.size() != 3 ||
      (old[0] != "0" && old[0] != "1")) {
    return false;
  }
  std::uint64_t owner = record_owner;
  if (!decimal_of(identity[0], &e->new_file.device) ||
      !decimal_of(identity[1], &e->new_file.inode) || !decimal_of(identity[2], &e->new_file.size) ||
      !decimal_of(old[1], &e->old_file.device) || !decimal_of(old[2], &e->old_file.inode) ||
      (!version_one && (!decimal_of(identity[3], &owner) || owner > 0xffffffffu))) {
    return false;
  }
  e->target = prefix + target;
  e->staging = removal ? std::string() : prefix + staging;
  e->aside = prefix + aside;
  e->kept = kept.empty() ? std::string() : prefix + kept;
  e->new_file.type = FileInfo::Type::regular;
  // A version 1 record gave its new files its own owner.
  e->new_file.owner = static_cast<unsigned>(owner);
  e->old_file.type = old[0] == "1" ? FileInfo::Type::regular : FileInfo::Type::missing;
  return !removal || e->old_file.exists();
}

// The record of a set as it was read: its text and who may have written it.
struct RecordText {
  enum class State { missing, read, failed } state = State::missing;
  std::string text;
  FileInfo info;
  int error = 0;
};

// Reads the record without following a symbolic link; what is looked at is the file read.
RecordText read_record_text(const std::string& path) {
  RecordText record;
  int opened = -1;
  record.error = file_system().open_no_follow(path, &opened);
  if (record.error == ENOENT) {
    record.error = 0;
    return record;
  }
  // A name that cannot be opened speaks of a record only where one stands (out of
  // descriptors, a run on a clean set finds none): else the set's own opening says why.
  if (FileInfo at;
      record.error != ELOOP && directories().stat_path(path, false, &at) == 0 && !at.exists()) {
    record.error = 0;
    return record;
  }
  record.state = RecordText::State::failed;
  if (record.error == ELOOP) record.error = EINVAL;  // a symbolic link: no record of ours
  if (record.error != 0) return record;
  OwnedFd fd(opened);
  record.error = file_system().stat_open(fd.get(), &record.info);
  if (record.error == 0 && (!record.info.regular() || record.info.size > kLargestRecord)) {
    record.error = EINVAL;
  }
  if (record.error == 0) {
    record.text.assign(static_cast<std::size_t>(record.info.size), '\0');
    std::size_t got = 0;
    record.error = file_system().read_at(fd.get(), record.text.data(), record.text.size(), 0, &got);
    record.text.resize(got);
  }
  fd.reset();
  if (record.error == 0) record.state = RecordText::State::read;
  return record;
}

// Why a record must not be obeyed by anyone, or nothing: a record that another name leads
// to, or that others may write, may say anything.
std::string why_record_file_untrusted(const std::string& path, const FileInfo& info) {
  if (info.links != 1) return path + " has other names (hard links): it is not obeyed";
  if ((info.mode & 022u) != 0) {
    return path + " (user " + std::to_string(info.owner) +
           ") may be written by other users: it is not obeyed";
  }
  return "";
}

// Every name at which obeying the record may remove or replace a file: each entry's target,
// staging, set-aside and kept names, the old generation's files it drops, and the new
// description with its staging name.
std::vector<std::string> names_touched(const std::vector<StagedFile>& entries,
                                       const GenerationPlan& plan) {
  std::vector<std::string> names;
  for (const StagedFile& e : entries) {
    for (const std::string* name : {&e.target, &e.staging, &e.aside, &e.kept}) {
      if (!name->empty()) names.push_back(*name);
    }
  }
  for (const GenerationPlan::Drop& drop : plan.drops) names.push_back(drop.path);
  if (plan.keep) {
    names.push_back(plan.description);
    names.push_back(plan.description + "-new");
  }
  return names;
}

// Why the record's owner could not have made the recorded replacement herself, or nothing.
// Obeyed for her, a record does only what she could have done: she may write the set's
// directory (as its owner, or whichever of group and others she counts as), and every file
// at a name the record moves, removes or writes is absent or hers. With every such file
// hers, no sticky bit stands against her either.
std::string beyond_owner(const std::string& set_path, const std::vector<StagedFile>& entries,
                         const GenerationPlan& plan, unsigned owner) {
  if (owner == 0) return "";  // root could have made any replacement
  const std::string user = "user " + std::to_string(owner);
  std::string directory = directory_part(set_path);
  if (directory.empty()) directory = ".";
  FileInfo d;
  if (const int error = directories().stat_path(directory, true, &d); error != 0) {
    return failed_on(error, directory);
  }
  // Her groups are not known here: where she is not the owner, both group and others must
  // be able to write it.
  const bool may_write = d.type == FileInfo::Type::directory &&
                         (d.owner == owner ? (d.mode & 0300u) == 0300u : (d.mode & 033u) == 033u);
  if (!may_write) {
    std::string shown;
    if (directories().resolve_directory_of(set_path, &shown) != 0) shown = directory;
    return "the directory " + shown + " (of user " + std::to_string(d.owner) +
           ") is not one that " + user + " may write";
  }
  for (const std::string& name : names_touched(entries, plan)) {
    FileInfo at;
    if (const int error = directories().stat_path(name, false, &at); error != 0) {
      return failed_on(error, name);
    }
    if (at.exists() && at.owner != owner) {
      return name + " belongs to user " + std::to_string(at.owner) + ", not to " + user;
    }
  }
  return "";
}

std::string beyond_text(const std::string& why, unsigned owner, const std::string& path) {
  return "user " + std::to_string(owner) + " could not have made this replacement: " + why + "; " +
         path + " is not obeyed (remove it to keep the set as it is)";
}

// Whether the file at a staging name may be moved into place: a file of the record's owner,
// or, in a record of root's, of the owner it gives the new file (only root can give a file
// away, to the owner of the file it replaces).
bool owned_as_recorded(const FileInfo& at, const StagedFile& e, unsigned record_owner) {
  return at.owner == record_owner || (record_owner == 0 && at.owner == e.new_file.owner);
}

// Whether `name` (in the set's directory) is a staging or set-aside name of one of the set's
// six files, or the set's record.
bool is_hidden_name_of(std::string_view name, std::string_view set_name) {
  std::string record(".");
  if (name == record.append(set_name).append(".kitprune-commit")) return true;
  // A new description that no commit moved into place.
  if (name == "." + std::string(set_name) + ".kitprune-prev-new") return true;
  for (const SetMember& member : kSetMembers) {
    const std::string target = std::string(set_name) + "." + std::string(member.extension);
    if (is_staging_name_of(name, target, false) || is_staging_name_of(name, target, true)) {
      return true;
    }
    // An undo's set-aside name, where two names cannot be exchanged.
    if (name == "." + target + ".kitprune-prev-old") return true;
  }
  return false;
}

bool is_exchange_refused(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

}  // namespace

std::string commit_record_path(const std::string& set_path) {
  return directory_part(set_path) + "." + last_part(set_path) + ".kitprune-commit";
}

std::string lock_file_path(const std::string& set_path) {
  return directory_part(set_path) + "." + last_part(set_path) + ".kitprune-lock";
}

std::vector<std::string> hidden_files_of(const std::string& set_path, int* error) {
  std::vector<std::string> names, found;
  *error = directories().list_directory_of(set_path, &names);
  if (*error == ENOENT) *error = 0;
  for (const std::string& name : names) {
    if (is_hidden_name_of(name, last_part(set_path)))
      found.push_back(directory_part(set_path) + name);
  }
  return found;
}

int write_commit_record(const std::string& path, const std::vector<StagedFile>& entries,
                        const GenerationPlan& generation, int directory_fd) {
  std::string text(kFirstLine);
  text.push_back('\n');
  for (const StagedFile& e : entries) text.append(entry_line(e)).push_back('\n');
  if (generation.keep) {
    text.append("generation\t").append(hex_of(last_part(generation.description)));
    text.append("\t").append(hex_of(generation.text)).push_back('\n');
  }
  for (const GenerationPlan::Drop& drop : generation.drops) {
    text.append(plan_line("drop", drop.path, drop.file)).push_back('\n');
  }
  text.append(kLastLine).push_back('\n');
  int opened = -1;
  if (const int error = file_system().create_new(path, 0600, &opened); error != 0) return error;
  OwnedFd fd(opened);
  int error = file_system().write_at(fd.get(), text.data(), text.size(), 0);
  if (error == 0) error = file_system().sync(fd.get());
  if (const int close_error = fd.reset(); error == 0) error = close_error;
  if (error == 0) error = file_system().sync(directory_fd);
  if (error != 0) directories().remove(path);
  return error;
}

namespace {

RecordReading judged(RecordReading::State state, std::string detail) {
  RecordReading reading;
  reading.state = state;
  reading.detail = std::move(detail);
  return reading;
}

// A "generation" or "drop" line of a version 3 record: the new description's name with its
// text, or a file of the old generation with its identity. Only the set's generation names.
bool parse_plan_line(std::string_view line, const std::string& set_path, GenerationPlan* plan) {
  const auto fields = split_at(line, '\t');
  if (fields.size() != 3) return false;
  std::string name;
  if (!from_hex(fields[1], &name)) return false;
  const std::string path = directory_part(set_path) + name;
  if (fields[0] == "generation") {
    if (plan->keep || path != generation_description_path(set_path) ||
        !from_hex(fields[2], &plan->text)) {
      return false;
    }
    plan->keep = true;
    plan->description = path;
    return true;
  }
  const auto identity = split_at(fields[2], ' ');
  FileInfo file;
  if (identity.size() != 2 || !decimal_of(identity[0], &file.device) ||
      !decimal_of(identity[1], &file.inode)) {
    return false;
  }
  file.type = FileInfo::Type::regular;
  bool ours = path == generation_description_path(set_path);
  for (const SetMember& member : kSetMembers) {
    ours = ours || path == generation_file_path(set_path, member.extension);
  }
  if (fields[0] != "drop" || !ours) return false;
  plan->drops.push_back({path, file});
  return true;
}

// The entries of a whole record's lines (between the first line and "end"), and what it does
// with the kept generation; false where one cannot be read, two name one target, or there is
// nothing to do.
bool parse_entries(const std::vector<std::string_view>& lines, const std::string& set_path,
                   unsigned owner, std::vector<StagedFile>* entries, GenerationPlan* plan) {
  const int version = lines.front() == kFirstLineOne   ? 1
                      : lines.front() == kFirstLineTwo ? 2
                      : lines.front() == kFirstLine    ? 3
                                                       : 0;
  bool readable = version != 0;
  for (std::size_t i = 1; readable && i + 1 < lines.size(); ++i) {
    if (version >= 3 && (lines[i].starts_with("generation\t") || lines[i].starts_with("drop\t"))) {
      readable = parse_plan_line(lines[i], set_path, plan);
      continue;
    }
    // The entries come first.
    readable = plan->drops.empty() && !plan->keep;
    StagedFile e;
    readable = readable && parse_entry(lines[i], directory_part(set_path), last_part(set_path),
                                       version, owner, &e);
    for (const StagedFile& earlier : *entries) {
      readable = readable && earlier.target != e.target;
    }
    entries->push_back(std::move(e));
  }
  // A record without entries drops the kept generation alone (kitset undo --forget).
  return readable && (!entries->empty() || (version >= 3 && !plan->keep && !plan->drops.empty()));
}

// A staging file of another user at a name the record gives is not moved into place: why,
// or nothing.
std::string foreign_staging_file(const std::vector<StagedFile>& entries, unsigned owner,
                                 const std::string& path) {
  for (const StagedFile& e : entries) {
    FileInfo at;
    if (e.removal() || directories().stat_path(e.staging, false, &at) != 0) continue;
    if (at.exists() && !owned_as_recorded(at, e, owner)) {
      return e.staging + " belongs to user " + std::to_string(at.owner) + ", not to the owner of " +
             path + ": the record is not obeyed";
    }
  }
  return "";
}

}  // namespace

RecordReading judge_record(const std::string& set_path, bool trust_owner) {
  using State = RecordReading::State;
  const std::string path = commit_record_path(set_path);
  const RecordText record = read_record_text(path);
  if (record.state == RecordText::State::missing) return {};
  if (record.state == RecordText::State::failed) {
    return judged(State::unreadable, failed_on(record.error, "reading", path));
  }
  if (std::string why = why_record_file_untrusted(path, record.info); !why.empty()) {
    return judged(State::untrusted, why);
  }
  const unsigned owner = record.info.owner;
  const bool foreign = owner != process_control().user_id();
  if (foreign && !trust_owner) {
    // Trust is advised only where it would be honoured.
    const RecordReading trusted = judge_record(set_path, true);
    const bool honoured = trusted.state == State::finished || trusted.state == State::cut_short;
    return judged(
        State::untrusted,
        path + " belongs to user " + std::to_string(owner) +
            ", not to the user of this run: it is not obeyed; " +
            (honoured ? "its owner completes it, or root with kitset recover --trust-owner"
                      : trusted.detail));
  }
  const std::string& text = record.text;
  std::vector<std::string_view> lines = split_at(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 2 || lines.back() != kLastLine || text.back() != '\n') {
    if (std::string why = foreign ? beyond_owner(set_path, {}, {}, owner) : ""; !why.empty()) {
      return judged(State::untrusted, beyond_text(why, owner, path));
    }
    return judged(State::cut_short, "");
  }
  RecordReading reading;
  if (!parse_entries(lines, set_path, owner, &reading.entries, &reading.generation)) {
    return judged(State::unreadable,
                  "cannot read " + path + " (remove it to keep the set as it is)");
  }
  if (std::string why = foreign_staging_file(reading.entries, owner, path); !why.empty()) {
    return judged(State::untrusted, why);
  }
  // Trusted for its owner, it completes only what she could have done herself.
  if (std::string why =
          foreign ? beyond_owner(set_path, reading.entries, reading.generation, owner) : "";
      !why.empty()) {
    return judged(State::untrusted, beyond_text(why, owner, path));
  }
  // The generation it settles is hers: the description root writes for her is given to her.
  reading.generation.given = foreign;
  reading.generation.owner = owner;
  reading.generation.group = record.info.group;
  reading.state = State::finished;
  return reading;
}

bool is_new_file(const FileInfo& at, const StagedFile& e) {
  return at.regular() && at.device == e.new_file.device && at.inode == e.new_file.inode &&
         at.size == e.new_file.size;
}

bool is_old_file(const FileInfo& at, const StagedFile& e) { return at.same_file_as(e.old_file); }

const std::string* old_file_name(const StagedFile& e) {
  if (e.state == EntryState::exchanged) return &e.staging;
  if (e.state == EntryState::moved_aside || e.state == EntryState::removed) return &e.aside;
  return nullptr;
}

Standing standing_at(const std::string& path, const StagedFile& e) {
  FileInfo at;
  if (directories().stat_path(path, false, &at) != 0) return Standing::unknown;
  if (!at.exists()) return Standing::absent;
  if (!e.removal() && is_new_file(at, e)) return Standing::recorded_new;
  if (e.old_file.exists() && is_old_file(at, e)) return Standing::recorded_old;
  return Standing::other;
}

const char* standing_text(Standing standing) {
  switch (standing) {
    case Standing::recorded_old:
      return "recorded old";
    case Standing::recorded_new:
      return "recorded new";
    case Standing::other:
      return "other";
    case Standing::absent:
      return "absent";
    case Standing::unknown:
      break;
  }
  return "cannot be looked at";
}

bool moved_into_place(const StagedFile& e) {
  switch (e.state) {
    case EntryState::exchanged:
    case EntryState::moved_aside:
    case EntryState::created:
    case EntryState::removed:
    case EntryState::in_place:
      return true;
    case EntryState::staged:
    case EntryState::aside_only:
      return false;
  }
  return false;
}

int move_forward(StagedFile& e) {
  KITPRUNE_CHECK(const EntryMoveCheck checked(e, EntryMoveCheck::Way::forward));
  int error = 0;
  switch (e.state) {
    case EntryState::staged:
      if (e.removal()) {
        // Set aside, not removed yet: a failure further on can still put it back.
        if ((error = directories().rename(e.target, e.aside)) == 0) e.state = EntryState::removed;
      } else if (!e.old_file.exists()) {
        if ((error = directories().rename(e.staging, e.target)) == 0) e.state = EntryState::created;
      } else if ((error = directories().exchange(e.staging, e.target)) == 0) {
        // Exchanged, the old file keeps a name until every file is in place.
        e.state = EntryState::exchanged;
      } else if (is_exchange_refused(error)) {
        if ((error = directories().rename(e.target, e.aside)) == 0)
          e.state = EntryState::aside_only;
      }
      return error;
    case EntryState::aside_only:
      if ((error = directories().rename(e.staging, e.target)) == 0)
        e.state = EntryState::moved_aside;
      return error;
    case EntryState::exchanged:
    case EntryState::moved_aside:
    case EntryState::created:
    case EntryState::removed:
    case EntryState::in_place:
      return 0;
  }
  return 0;
}

int move_back(StagedFile& e) {
  KITPRUNE_CHECK(const EntryMoveCheck checked(e, EntryMoveCheck::Way::back));
  int error = 0;
  switch (e.state) {
    case EntryState::exchanged:
      if ((error = directories().exchange(e.staging, e.target)) == 0) e.state = EntryState::staged;
      return error;
    case EntryState::moved_aside:
      if ((error = directories().rename(e.target, e.staging)) == 0)
        e.state = EntryState::aside_only;
      return error;
    case EntryState::created:
      if ((error = directories().rename(e.target, e.staging)) == 0) e.state = EntryState::staged;
      return error;
    case EntryState::aside_only:
    case EntryState::removed:
      if ((error = directories().rename(e.aside, e.target)) == 0) e.state = EntryState::staged;
      return error;
    case EntryState::staged:
      return 0;
    case EntryState::in_place:
      // Only a recovery observes it, and a recovery never moves back: where the old file
      // went was not looked at.
      return EINVAL;
  }
  return 0;
}

Status observe_entry(StagedFile& e) {
  KITPRUNE_CHECK(const EntryMoveCheck checked(e, EntryMoveCheck::Way::observed));
  FileInfo at_target, at_staging;
  if (const int error = directories().stat_path(e.target, false, &at_target); error != 0) {
    return Status(error, "", e.target);
  }
  // Neither of the files the record names stands there: a file that someone put at the name
  // since, or the set is a copy (every file of it another inode).
  const bool changed = at_target.exists() && !is_old_file(at_target, e);
  const std::string neither = e.target + " is neither the old file nor the new one recorded";
  if (e.removal()) {
    // A file that someone put at the name since is not ours to remove.
    e.state = !at_target.exists() ? EntryState::removed : EntryState::staged;
    return changed ? Status::in_words(e.target + " is not the old file recorded") : Status();
  }
  if (is_new_file(at_target, e)) {
    e.state = e.old_file.exists() ? EntryState::in_place : EntryState::created;
    return Status();
  }
  if (changed) {
    // It is not ours to replace.
    return Status::in_words(neither);
  }
  if (const int error = directories().stat_path(e.staging, false, &at_staging); error != 0) {
    return Status(error, "", e.staging);
  }
  if (!is_new_file(at_staging, e)) {
    return Status::in_words(at_staging.exists()
                                ? e.staging + " is not the new file of " + e.target + " recorded"
                                : "the new file of " + e.target + " is gone");
  }
  // No old file at the name where there was one: it was set aside already.
  e.state =
      at_target.exists() || !e.old_file.exists() ? EntryState::staged : EntryState::aside_only;
  return Status();
}

}  // namespace kitprune
