// The kept generation's names, its description and the judge of it (transaction.h, THE
// GENERATION).
#include "transaction/generation.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/owned_fd.h"
#include "records/set_names.h"
#include "transaction/record_text.h"
#include "transaction/transaction_state.h"

namespace kitprune {
namespace {

// generation_text writes this line first and kLastLine last, and parse_generation demands both, so
// a text whose writing stopped early is told from a whole one. A change to the layout of the lines
// between needs a different first line, or the parser would read the old layout by the new rules.
constexpr std::string_view kFirstLine = "kitprune generation 1";
constexpr std::string_view kLastLine = "end";
// In bytes. read_description refuses a larger file before it sizes its buffer, so a huge file at
// the name costs no memory.
constexpr std::size_t kLargestDescription = 65536;

// "1 DEV INO SIZE" for a file, "0 0 0 0" for none.
std::string identity_text(const FileInfo& info) {
  // A missing file still takes four words, so every "file" line has ten: the keyword, the
  // extension and two identities of four.
  if (!info.exists()) return "0 0 0 0";
  std::string text = "1 ";
  text.append(std::to_string(info.device)).append(" ");
  text.append(std::to_string(info.inode)).append(" ");
  return text.append(std::to_string(info.size));
}

// Reads the four words that identity_text wrote, from words[at] on. The caller must have checked
// that words[at + 3] is there.
bool parse_identity(const std::vector<std::string_view>& words, std::size_t at, FileInfo* info) {
  std::uint64_t values[3];
  if (words[at] != "0" && words[at] != "1") return false;
  for (int i = 0; i < 3; ++i) {
    if (!decimal_of(words[at + 1 + static_cast<std::size_t>(i)], &values[i])) return false;
  }
  *info = FileInfo();
  // A missing file must carry three zeros: "0 0 0 0" is read as missing, "0 5 0 0" is refused.
  if (words[at] == "0") return values[0] == 0 && values[1] == 0 && values[2] == 0;
  // The text holds no type, owner, mode or link count. The type is set here and the others stay at
  // their defaults, so a parsed identity can be compared by device, inode and size only.
  info->type = FileInfo::Type::regular;
  info->device = values[0];
  info->inode = values[1];
  info->size = values[2];
  return true;
}

// The extension read from a description becomes part of a path, so only those of kSetMembers pass.
// Without this a description could name a file outside the set.
bool is_extension(std::string_view text) {
  for (const SetMember& member : kSetMembers) {
    if (member.extension == text) return true;
  }
  return false;
}

// "ID NAME" of "user ID NAME" and "undone SECONDS ID NAME": the name hex-coded.
bool parse_who(std::string_view id_text, std::string_view name_text, unsigned* user,
               std::string* name) {
  std::uint64_t id = 0;
  // The range is checked before the value is narrowed: 4294967296 would otherwise become user 0.
  if (!decimal_of(id_text, &id) || id > 0xffffffffu || !from_hex(name_text, name)) return false;
  *user = static_cast<unsigned>(id);
  return true;
}

bool parse_seconds(std::string_view text, std::int64_t* seconds) {
  std::uint64_t value = 0;
  if (!decimal_of(text, &value)) return false;
  *seconds = static_cast<std::int64_t>(value);
  return true;
}

// Whether a file at a generation name may be trusted as this user's own.
std::string distrust_of(const std::string& path, const FileInfo& info, unsigned user) {
  // The owner comes first, because judge_described makes the same comparison to choose between
  // foreign and damaged, and the reason given has to match that choice.
  if (info.owner != user) {
    return path + " belongs to user " + std::to_string(info.owner) +
           ", not to the user of this run";
  }
  if (!info.regular()) return path + " is not a regular file";
  // A file with a second name could be changed or kept in use through that name.
  if (info.links != 1) return path + " has other names (hard links)";
  // 022 is the write bit of the group and of others: 0644 passes, while 0664 & 022 leaves 020 and
  // is refused.
  if ((info.mode & 022u) != 0) return path + " may be written by other users";
  return "";
}

// Moves the caller's reading out, so the caller must return the result at once. The files and
// infos gathered so far go with it, and drop_generation and make_room_for work from them even when
// the state is not sound.
GenerationReading reading_of(GenerationReading::State state, std::string detail,
                             GenerationReading& reading) {
  reading.state = state;
  reading.detail = std::move(detail);
  return std::move(reading);
}

// Reads the description without following a symbolic link; the file read is the one judged.
int read_description(const std::string& path, FileInfo* info, std::string* text) {
  int opened = -1;
  if (const int e = file_system().open_no_follow(path, &opened); e != 0)
    return e == ELOOP ? EINVAL : e;
  OwnedFd fd(opened);
  // The open file is looked at, not the name again, so that info and text belong to one file even
  // if the name is replaced meanwhile.
  if (const int e = file_system().stat_open(fd.get(), info); e != 0) return e;
  if (!info->regular() || info->size > kLargestDescription) return EINVAL;
  text->assign(static_cast<std::size_t>(info->size), '\0');
  std::size_t got = 0;
  const int e = file_system().read_at(fd.get(), text->data(), text->size(), 0, &got);
  // A file that shrank since the look gives a shorter text, which the parser then refuses as cut
  // short.
  text->resize(got);
  return e;
}

}  // namespace

// The dot is put straight after directory_part, which must therefore end in a slash or be empty.
std::string generation_file_path(const std::string& set_path, std::string_view extension) {
  std::string path = directory_part(set_path);
  path.append(".").append(last_part(set_path)).append(".");
  return path.append(extension).append(".kitprune-prev");
}

std::string generation_description_path(const std::string& set_path) {
  std::string path = directory_part(set_path);
  return path.append(".").append(last_part(set_path)).append(".kitprune-prev");
}

// judge_generation does not look at this name, so a new description not yet moved into place never
// counts as a generation.
std::string generation_staging_path(const std::string& set_path) {
  return generation_description_path(set_path) + "-new";
}

// The inverse of parse_generation. Words and user names are hex-coded, so a space or a line break
// in them cannot split a word or a line of the text.
std::string generation_text(const GenerationDescription& d) {
  std::string text(kFirstLine);
  text.append("\ntime ").append(std::to_string(d.time)).append("\nuser ");
  text.append(std::to_string(d.user)).append(" ").append(hex_of(d.user_name));
  text.append("\nwords");
  for (const std::string& word : d.words) text.append(" ").append(hex_of(word));
  text.append("\n");
  if (d.undone) {
    text.append("undone ").append(std::to_string(d.undone_time)).append(" ");
    text.append(std::to_string(d.undone_user)).append(" ").append(hex_of(d.undone_user_name));
    text.append("\n");
  }
  for (const KeptMember& m : d.members) {
    text.append("file ").append(m.extension).append(" ").append(identity_text(m.before));
    text.append(" ").append(identity_text(m.after)).append("\n");
  }
  return text.append(kLastLine).append("\n");
}

Status parse_generation(std::string_view text, GenerationDescription* d) {
  *d = GenerationDescription();
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      return Status::in_words("cut short");
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines.front() != kFirstLine) {
    return Status::in_words("not a description of a generation (format 1)");
  }
  if (lines.back() != kLastLine) {
    return Status::in_words("cut short");
  }
  bool timed = false, owned = false, worded = false;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::vector<std::string_view> w = split_at(lines[i], ' ');
    bool good = false;
    if (w[0] == "time" && w.size() == 2 && !timed) {
      good = timed = parse_seconds(w[1], &d->time);
    } else if (w[0] == "user" && w.size() == 3 && !owned) {
      good = owned = parse_who(w[1], w[2], &d->user, &d->user_name);
    } else if (w[0] == "words" && !worded) {
      good = worded = true;
      for (std::size_t k = 1; k < w.size() && good; ++k) {
        good = from_hex(w[k], &d->words.emplace_back());
      }
    } else if (w[0] == "undone" && w.size() == 4 && !d->undone) {
      good = d->undone = parse_seconds(w[1], &d->undone_time) &&
                         parse_who(w[2], w[3], &d->undone_user, &d->undone_user_name);
    } else if (w[0] == "file" && w.size() == 10 && is_extension(w[1])) {
      KeptMember m;
      m.extension = std::string(w[1]);
      good = parse_identity(w, 2, &m.before) && parse_identity(w, 6, &m.after) &&
             (m.before.exists() || m.after.exists());
      for (const KeptMember& earlier : d->members) good = good && earlier.extension != m.extension;
      d->members.push_back(m);
    }
    if (!good) {
      return Status::in_words("line " + std::to_string(i + 1) + " cannot be read");
    }
  }
  if (!timed || !owned || !worded || d->members.empty()) {
    return Status::in_words("incomplete");
  }
  return Status();
}

std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  struct tm parts;
  // gmtime_r fails for a year that does not fit its field, and the plain number is shown then. 0
  // gives "1970-01-01 00:00 UTC".
  if (gmtime_r(&t, &parts) == nullptr) return std::to_string(seconds);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

std::string user_shown(unsigned user, const std::string& stored) {
  if (!stored.empty()) return stored;
  const std::string name = process_control().user_name(user);
  return name.empty() ? "user " + std::to_string(user) : name;
}

// For display only: the words are joined by spaces without quoting, so one word holding a space
// looks like two.
std::string run_summary(const GenerationDescription& d) {
  std::string text;
  for (const std::string& word : d.words) {
    if (!text.empty()) text.push_back(' ');
    text.append(word);
  }
  if (text.empty()) text = "a run";
  const std::string who = user_shown(d.user, d.user_name);
  return text.append(" (").append(who).append(", ").append(utc_text(d.time)).append(")");
}

namespace {

// The description and the kept files it names, all at generation names this user owns.
GenerationReading judge_described(const std::string& set_path, const std::string& path,
                                  unsigned user, GenerationReading& reading) {
  using State = GenerationReading::State;
  FileInfo info;
  std::string text;
  if (const int e = read_description(path, &info, &text); e != 0) {
    return reading_of(State::damaged, failed_on(e, path), reading);
  }
  if (std::string distrust = distrust_of(path, info, user); !distrust.empty()) {
    return reading_of(info.owner != user ? State::foreign : State::damaged, distrust, reading);
  }
  if (Status parsed = parse_generation(text, &reading.description); !parsed.ok()) {
    parsed.file = path;
    return reading_of(State::damaged, parsed.reason(), reading);
  }
  // Each kept file is the one described, and nothing else stands at a generation name.
  std::size_t kept = 1;
  for (const KeptMember& m : reading.description.members) {
    if (!m.before.exists()) continue;
    ++kept;
    // What stands at the name was looked at with the others, before the description.
    const std::string name = generation_file_path(set_path, m.extension);
    const auto found = std::find(reading.files.begin(), reading.files.end(), name);
    if (found == reading.files.end()) {
      return reading_of(State::damaged, name + " is gone", reading);
    }
    const FileInfo& at = reading.infos[static_cast<std::size_t>(found - reading.files.begin())];
    if (std::string distrust = distrust_of(name, at, user); !distrust.empty()) {
      return reading_of(at.owner != user ? State::foreign : State::damaged, distrust, reading);
    }
    if (!at.same_file_as(m.before) || at.size != m.before.size) {
      return reading_of(State::damaged, name + " is not the file its description names", reading);
    }
  }
  if (kept != reading.files.size()) {
    return reading_of(State::damaged, "a file at a generation name that " + path + " does not name",
                      reading);
  }
  reading.state = State::sound;
  return reading;
}

}  // namespace

GenerationReading judge_generation(const std::string& set_path) {
  return judge_generation(set_path, process_control().user_id());
}

GenerationReading judge_generation(const std::string& set_path, unsigned user) {
  using State = GenerationReading::State;
  GenerationReading reading;
  // Everything at the generation names first: a file of another user there keeps the whole
  // generation from being used or touched.
  std::vector<std::string> names = {generation_description_path(set_path)};
  for (const SetMember& member : kSetMembers) {
    names.push_back(generation_file_path(set_path, member.extension));
  }
  for (const std::string& name : names) {
    FileInfo at;
    if (const int e = directories().stat_path(name, false, &at); e != 0) {
      return reading_of(State::damaged, failed_on(e, name), reading);
    }
    if (!at.exists()) continue;
    reading.files.push_back(name);
    reading.infos.push_back(at);
  }
  if (reading.files.empty()) return reading;
  for (std::size_t i = 0; i < reading.files.size(); ++i) {
    if (reading.infos[i].owner != user) {
      return reading_of(State::foreign, distrust_of(reading.files[i], reading.infos[i], user),
                        reading);
    }
  }
  return judge_described(set_path, names.front(), user, reading);
}

std::string changed_since(const std::string& set_path, const GenerationDescription& d) {
  for (const KeptMember& m : d.members) {
    const std::string name = set_file_path(set_path, m.extension);
    FileInfo at;
    if (const int e = directories().stat_path(name, false, &at); e != 0) return failed_on(e, name);
    if (!m.after.exists()) {
      if (at.exists()) return name + " stands, where the last run left none";
      continue;
    }
    if (!at.exists()) return name + " is gone";
    if (!at.regular() || !at.same_file_as(m.after) || at.size != m.after.size) {
      return name + " is not the file the last run wrote";
    }
  }
  return "";
}

void set_run_words(std::vector<std::string> words) {
  transaction_state().run_words = std::move(words);
}

// A reference into the shared transaction state: a later set_run_words changes what it shows.
const std::vector<std::string>& run_words() { return transaction_state().run_words; }

bool generation_wanted() {
  std::string value;
  // Only the exact value "0" turns it off; an unset variable or a value such as "no" leaves it on.
  return !process_control().get_environment("KITPRUNE_UNDO", &value) || value != "0";
}

Status drop_generation(const std::string& set_path) {
  const GenerationReading reading = judge_generation(set_path);
  if (reading.state == GenerationReading::State::foreign) {
    return Status(EPERM, "", "", reading.detail + ": the generation is left as it is");
  }
  // The description first: a drop cut short leaves files that no description names, which
  // are no generation (kitset check shows them, the next commit drops them).
  for (const std::string& path : reading.files) {
    if (const int e = directories().remove(path); e != 0 && e != ENOENT) {
      return Status(e, "removing", path);
    }
  }
  if (!reading.files.empty()) directories().sync_directory_of(reading.files.front());
  return Status();
}

namespace {

// Drops this user's kept generation of the set to make room: the line that says so, ending in
// `because`, or why it could not go; "" where none stands, or another user's. *dropped tells
// whether room was freed.
std::string drop_to_make_room(const std::string& set_path, const std::string& because,
                              bool* dropped) {
  *dropped = false;
  const GenerationReading reading = judge_generation(set_path);
  if (reading.state == GenerationReading::State::none ||
      reading.state == GenerationReading::State::foreign) {
    return "";
  }
  std::uint64_t kept = 0;
  for (const FileInfo& info : reading.infos) kept += info.size;
  if (const Status dropped = drop_generation(set_path); !dropped.ok()) return dropped.message();
  *dropped = true;
  return set_path + ": dropped the kept previous generation (" + std::to_string(kept) +
         " bytes) to make room for the new files" + because;
}

}  // namespace

std::string make_room_for(const std::string& set_path, std::uint64_t bound) {
  // The free space first: one call where there is room, as there mostly is.
  std::uint64_t free = 0;
  if (directories().free_space_of(set_path, &free) != 0 || free >= bound) return "";
  bool dropped = false;
  return drop_to_make_room(
      set_path,
      " (" + std::to_string(free) + " bytes free, " + std::to_string(bound) + " needed at most)",
      &dropped);
}

std::string drop_for_room(const std::string& set_path, bool* dropped) {
  return drop_to_make_room(set_path, ": the file system was full", dropped);
}

}  // namespace kitprune
