#include "records/set_commit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "records/record_file.h"

namespace kitprune {
namespace {

constexpr const char* kExtensions[] = {"b01", "b02", "b03", "b04", "b05", "b06"};
// Version 1 records lack the new file's owner; they are still completed.
constexpr std::string_view kFirstLine = "kitprune commit 2";
constexpr std::string_view kFirstLineOne = "kitprune commit 1";
constexpr std::string_view kLastLine = "end";
constexpr std::size_t kLargestRecord = 65536;

// "data/" and "qv3" for the set path "data/qv3".
std::string prefix_of(const std::string& set_path) {
  const std::size_t slash = set_path.rfind('/');
  return slash == std::string::npos ? std::string() : set_path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names go into the record as hex: a base name may hold any byte but NUL.
std::string hex_of(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

bool from_hex(std::string_view hex, std::string* text) {
  if (hex.size() % 2 != 0) return false;
  text->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    text->push_back(static_cast<char>(value));
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool number_of(std::string_view text, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

std::string entry_line(const CommitEntry& e) {
  std::string line = hex_of(name_of(e.target));
  line.append("\t").append(hex_of(name_of(e.staging)));
  line.append("\t").append(hex_of(name_of(e.aside)));
  line.append("\t").append(std::to_string(e.new_file.device));
  line.append(" ").append(std::to_string(e.new_file.inode));
  line.append(" ").append(std::to_string(e.new_file.size));
  line.append(" ").append(std::to_string(e.new_file.owner));
  line.append("\t").append(e.old_exists ? "1" : "0");
  line.append(" ").append(std::to_string(e.old_file.device));
  line.append(" ").append(std::to_string(e.old_file.inode));
  return line;
}

// Whether `name` is "." SET "." EXT ".kitprune-" DIGITS, the staging name of the target
// SET.EXT; with `old`, the same followed by "-old" (old contents set aside).
bool is_staging_name_of(std::string_view name, std::string_view target, bool old) {
  const std::string start = "." + std::string(target) + ".kitprune-";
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

// The entry of one line of a record of the set `set_name` (version 1 or 2); false for a line
// that is malformed or names anything but the set's own files in its own directory.
bool parse_entry(std::string_view line, const std::string& prefix, const std::string& set_name,
                 bool version_one, unsigned record_owner, CommitEntry* e) {
  const auto fields = split(line, '\t');
  if (fields.size() != 5) return false;
  std::string target, staging, aside;
  if (!from_hex(fields[0], &target) || !from_hex(fields[1], &staging) ||
      !from_hex(fields[2], &aside)) {
    return false;
  }
  // One of the six names of the set, and the hidden names that belong to it: a record cannot
  // send a move anywhere else, nor to another file of the directory.
  bool of_the_set = false;
  for (const char* extension : kExtensions)
    of_the_set = of_the_set || target == set_name + "." + extension;
  if (!of_the_set) return false;
  const bool removal = staging.empty();
  if (removal ? !is_staging_name_of(aside, target, true)
              : !is_staging_name_of(staging, target, false) || aside != staging + "-old") {
    return false;
  }
  const auto identity = split(fields[3], ' ');
  const auto old = split(fields[4], ' ');
  const std::size_t identity_fields = version_one ? 3 : 4;
  if (identity.size() != identity_fields || old.size() != 3 || (old[0] != "0" && old[0] != "1")) {
    return false;
  }
  std::uint64_t owner = 0;
  if (!number_of(identity[0], &e->new_file.device) || !number_of(identity[1], &e->new_file.inode) ||
      !number_of(identity[2], &e->new_file.size) || !number_of(old[1], &e->old_file.device) ||
      !number_of(old[2], &e->old_file.inode) ||
      (!version_one && (!number_of(identity[3], &owner) || owner > 0xffffffffu))) {
    return false;
  }
  e->target = prefix + target;
  e->staging = removal ? std::string() : prefix + staging;
  e->aside = prefix + aside;
  e->old_exists = old[0] == "1";
  if (removal && !e->old_exists) return false;
  // A version 1 record gave the new files its own owner.
  e->new_file.owner = version_one ? record_owner : static_cast<unsigned>(owner);
  return true;
}

bool is_new_file(const FileInfo& at, const CommitEntry& e) {
  return at.regular() && at.device == e.new_file.device && at.inode == e.new_file.inode &&
         at.size == e.new_file.size;
}

bool is_old_file(const FileInfo& at, const CommitEntry& e) {
  return e.old_exists && at.exists() && at.device == e.old_file.device &&
         at.inode == e.old_file.inode;
}

// The record of a set as it was read: its text and who may have written it.
struct CommitRecord {
  enum class State { missing, read, failed } state = State::missing;
  std::string text;
  FileInfo info;
  int error = 0;
};

// Reads the record without following a symbolic link; what is looked at is the file read.
CommitRecord read_record_file(const std::string& path) {
  Platform& p = platform();
  CommitRecord record;
  int fd = -1;
  record.error = p.open_no_follow(path, &fd);
  if (record.error == ENOENT) {
    record.error = 0;
    return record;
  }
  record.state = CommitRecord::State::failed;
  if (record.error == ELOOP) record.error = EINVAL;  // a symbolic link: no record of ours
  if (record.error != 0) return record;
  record.error = p.stat_open(fd, &record.info);
  if (record.error == 0 && (!record.info.regular() || record.info.size > kLargestRecord)) {
    record.error = EINVAL;
  }
  if (record.error == 0) {
    record.text.assign(static_cast<std::size_t>(record.info.size), '\0');
    std::size_t got = 0;
    record.error = p.read_at(fd, record.text.data(), record.text.size(), 0, &got);
    record.text.resize(got);
  }
  p.close(fd);
  if (record.error == 0) record.state = CommitRecord::State::read;
  return record;
}

// Why a record must not be obeyed by this process, or nothing: it must be a private file of
// one link, written by this process's user (with trust_owner, by anyone).
std::string distrust_of(const std::string& path, const FileInfo& info, bool trust_owner) {
  const std::string owner = "user " + std::to_string(info.owner);
  if (info.links != 1) return path + " has other names (hard links): it is not obeyed";
  if ((info.mode & 022u) != 0) {
    return path + " (" + owner + ") may be written by other users: it is not obeyed";
  }
  if (trust_owner || info.owner == platform().user_id()) return "";
  return path + " belongs to " + owner + ", not to the user of this run: it is not obeyed; " +
         "its owner completes it, or root with kitset recover --trust-owner";
}

// Whether a name in the set's directory is one of the run's hidden files for the set: a
// staging file ".qv3.b01.kitprune-3", the old contents beside it ("...-3-old") or the record.
bool is_hidden_file_of(const std::string& entry, const std::string& set_name) {
  if (entry == "." + set_name + ".kitprune-commit") return true;
  for (const char* extension : kExtensions) {
    const std::string start = "." + set_name + "." + extension + ".kitprune-";
    if (entry.size() <= start.size() || entry.compare(0, start.size(), start) != 0) continue;
    std::string_view rest = std::string_view(entry).substr(start.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) continue;
    rest.remove_prefix(digits);
    if (rest.empty()) return true;
    if (rest.substr(0, 4) != "-old") continue;
    rest.remove_prefix(4);
    bool all_digits = true;
    for (char c : rest) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) return true;
  }
  return false;
}

std::vector<std::string> hidden_files_of(const std::string& set_path, int* error) {
  std::vector<std::string> names, found;
  const std::string prefix = prefix_of(set_path);
  *error = platform().list_directory_of(set_path, &names);
  if (*error == ENOENT) *error = 0;
  for (const std::string& name : names) {
    if (is_hidden_file_of(name, name_of(set_path))) found.push_back(prefix + name);
  }
  return found;
}

// Whether the file at a staging name may be moved into place: a file of the record's owner,
// or, in a record of root's, of the owner it gives the new file (only root can give a file
// away, to the owner of the file it replaces).
bool owned_as_recorded(const FileInfo& at, const CommitEntry& e, unsigned record_owner) {
  return at.owner == record_owner || (record_owner == 0 && at.owner == e.new_file.owner);
}

// Moves what is left of one recorded replacement: "" when done, else the reason.
std::string complete_entry(const CommitEntry& e) {
  Platform& p = platform();
  FileInfo at_target, at_staging;
  if (const int error = p.stat_path(e.target, false, &at_target); error != 0) {
    return error_text(error) + ": " + e.target;
  }
  if (e.staging.empty()) {
    // A removal: the old file goes aside (and with the leftovers); a file that someone put
    // at the name since is not ours to remove.
    if (!at_target.exists()) return "";
    if (!is_old_file(at_target, e)) return e.target + " was changed after the replacement began";
    const int error = p.rename(e.target, e.aside);
    return error == 0 ? "" : error_text(error) + ": removing " + e.target;
  }
  if (is_new_file(at_target, e)) return "";
  if (const int error = p.stat_path(e.staging, false, &at_staging); error != 0) {
    return error_text(error) + ": " + e.staging;
  }
  if (!is_new_file(at_staging, e)) return "the new file of " + e.target + " is gone";
  if (at_target.exists() && !is_old_file(at_target, e)) {
    // Someone put another file there since: it is not ours to replace.
    return e.target + " was changed after the replacement began";
  }
  int error = 0;
  if (at_target.exists()) {
    error = p.exchange(e.staging, e.target);
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
      error = p.rename(e.target, e.aside);
      if (error == 0) error = p.rename(e.staging, e.target);
    }
  } else {
    // No old file at the name: there was none, or it was already set aside.
    error = p.rename(e.staging, e.target);
  }
  return error == 0 ? "" : error_text(error) + ": replacing " + e.target;
}

// A record whose replacement was given up before anything moved: no target holds its new
// file, no file it removes is gone, and some new file is no longer there to move.
bool never_moved(const std::vector<CommitEntry>& entries) {
  Platform& p = platform();
  bool all_staged = true;
  for (const CommitEntry& e : entries) {
    FileInfo at_target, at_staging;
    if (p.stat_path(e.target, false, &at_target) != 0) return false;
    if (e.staging.empty()) {
      if (!is_old_file(at_target, e)) return false;
      continue;
    }
    if (is_new_file(at_target, e)) return false;
    if (p.stat_path(e.staging, false, &at_staging) != 0) return false;
    all_staged = all_staged && is_new_file(at_staging, e);
  }
  return !all_staged;
}

// What the record of a set says, judged once for recovery and for a look at the set.
struct RecordReading {
  enum class State {
    none,        // no record
    cut_short,   // not finished while it was written: it decided nothing
    finished,    // a whole record of trusted names: `entries`
    unreadable,  // cannot be read or understood; `detail`
    untrusted,   // not to be obeyed by this process; `detail`
  } state = State::none;
  std::vector<CommitEntry> entries;
  std::string detail;
};

RecordReading judge_record(const std::string& set_path, bool trust_owner) {
  const std::string path = commit_record_path(set_path);
  RecordReading reading;
  const CommitRecord record = read_record_file(path);
  if (record.state == CommitRecord::State::missing) return reading;
  if (record.state == CommitRecord::State::failed) {
    reading.state = RecordReading::State::unreadable;
    reading.detail = error_text(record.error) + ": reading " + path;
    return reading;
  }
  if (std::string why = distrust_of(path, record.info, trust_owner); !why.empty()) {
    reading.state = RecordReading::State::untrusted;
    reading.detail = why;
    return reading;
  }
  const std::string& text = record.text;
  std::vector<std::string_view> lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  const bool finished =
      lines.size() >= 2 && lines.back() == kLastLine && !text.empty() && text.back() == '\n';
  if (!finished) {
    reading.state = RecordReading::State::cut_short;
    return reading;
  }
  const bool version_one = lines.front() == kFirstLineOne;
  bool readable = version_one || lines.front() == kFirstLine;
  for (std::size_t i = 1; readable && i + 1 < lines.size(); ++i) {
    CommitEntry e;
    readable = parse_entry(lines[i], prefix_of(set_path), name_of(set_path), version_one,
                           record.info.owner, &e);
    for (const CommitEntry& earlier : reading.entries) {
      readable = readable && earlier.target != e.target;
    }
    reading.entries.push_back(e);
  }
  if (!readable || reading.entries.empty()) {
    reading.state = RecordReading::State::unreadable;
    reading.entries.clear();
    reading.detail = "cannot read " + path + " (remove it to keep the set as it is)";
    return reading;
  }
  // A staging file of another user at a name the record gives is not moved into place.
  for (const CommitEntry& e : reading.entries) {
    FileInfo at;
    if (e.staging.empty() || platform().stat_path(e.staging, false, &at) != 0) continue;
    if (at.exists() && !owned_as_recorded(at, e, record.info.owner)) {
      RecordReading refused;
      refused.state = RecordReading::State::untrusted;
      refused.detail = e.staging + " belongs to user " + std::to_string(at.owner) +
                       ", not to the owner of " + path + ": the record is not obeyed";
      return refused;
    }
  }
  reading.state = RecordReading::State::finished;
  return reading;
}

}  // namespace

std::string commit_record_path(const std::string& set_path) {
  return prefix_of(set_path) + "." + name_of(set_path) + ".kitprune-commit";
}

std::string lock_file_path(const std::string& set_path) {
  return prefix_of(set_path) + "." + name_of(set_path) + ".kitprune-lock";
}

std::string set_path_of(std::string_view base_name) {
  std::string name = set_file_name(base_name, "b01");
  name.resize(name.size() - 4);
  const std::size_t first = name.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : name.substr(first);
}

int write_commit_record(const std::string& path, const std::vector<CommitEntry>& entries,
                        int directory_fd) {
  Platform& p = platform();
  std::string text(kFirstLine);
  text.push_back('\n');
  for (const CommitEntry& e : entries) text.append(entry_line(e)).push_back('\n');
  text.append(kLastLine).push_back('\n');
  int fd = -1;
  if (const int error = p.create_new(path, 0600, &fd); error != 0) return error;
  int error = p.write_at(fd, text.data(), text.size(), 0);
  if (error == 0) error = p.sync(fd);
  if (const int close_error = p.close(fd); error == 0) error = close_error;
  if (error == 0) error = p.sync(directory_fd);
  if (error != 0) p.remove(path);
  return error;
}

Recovery recover_file_set(const std::string& set_path, bool trust_owner) {
  Platform& p = platform();
  Recovery result;
  const std::string record = commit_record_path(set_path);
  const RecordReading reading = judge_record(set_path, trust_owner);
  int error = 0;
  switch (reading.state) {
    case RecordReading::State::none:
      break;
    case RecordReading::State::unreadable:
      result.outcome = Recovery::Outcome::cannot;
      result.detail = reading.detail;
      return result;
    case RecordReading::State::untrusted:
      result.outcome = Recovery::Outcome::untrusted;
      result.detail = reading.detail;
      return result;
    case RecordReading::State::cut_short:
      // Cut short while it was written: nothing had moved, the old set stands.
      result.outcome = Recovery::Outcome::undone;
      break;
    case RecordReading::State::finished:
      if (never_moved(reading.entries)) {
        // Given up before the first move (its new files are gone): the old set stands.
        result.outcome = Recovery::Outcome::undone;
        break;
      }
      for (const CommitEntry& e : reading.entries) {
        if (std::string why = complete_entry(e); !why.empty()) {
          result.outcome = Recovery::Outcome::cannot;
          result.detail = why;
          return result;
        }
      }
      if ((error = p.sync_directory_of(record)) != 0) {
        result.outcome = Recovery::Outcome::cannot;
        result.detail = error_text(error) + ": flushing the directory of " + record;
        return result;
      }
      // The old contents go with the other leftovers below: none of them is needed now.
      result.outcome = Recovery::Outcome::completed;
      break;
  }
  // Under the set's lock no live run has files here: what is left is a dead run's.
  // Leftovers that stay are harmless and go with a later run: a warning, no refusal.
  const std::vector<std::string> leftovers = hidden_files_of(set_path, &error);
  if (error != 0) {
    result.warnings.push_back(error_text(error) + ": looking for leftovers of " + set_path);
  }
  for (const std::string& path : leftovers) {
    if (path == record) continue;
    if (const int e = p.remove(path); e == 0) {
      result.removed.push_back(path);
    } else if (e != ENOENT) {
      result.warnings.push_back(error_text(e) + ": removing " + path);
    }
  }
  if (reading.state != RecordReading::State::none) {
    if ((error = p.remove(record)) != 0 && error != ENOENT) {
      result.warnings.push_back(error_text(error) + ": removing " + record);
    }
  }
  return result;
}

std::vector<std::string> unfinished_work_of(const std::string& set_path) {
  std::vector<std::string> lines;
  int error = 0;
  const std::string record = commit_record_path(set_path);
  for (const std::string& path : hidden_files_of(set_path, &error)) {
    if (path != record) {
      lines.push_back("leftover file of an earlier run: " + path);
      continue;
    }
    const RecordReading reading = judge_record(set_path, false);
    switch (reading.state) {
      case RecordReading::State::none:
        break;
      case RecordReading::State::cut_short:
        lines.push_back("record of a replacement that never began: " + record);
        break;
      case RecordReading::State::finished:
        lines.push_back("unfinished replacement of the set, recorded in " + record);
        break;
      case RecordReading::State::unreadable:
      case RecordReading::State::untrusted:
        lines.push_back("record of a replacement that is not obeyed: " + reading.detail);
        break;
    }
  }
  if (error != 0) lines.push_back(error_text(error) + ": looking for leftovers of " + set_path);
  return lines;
}

}  // namespace kitprune
