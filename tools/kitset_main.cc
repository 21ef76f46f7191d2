// kitset: makes and examines file sets for trying kitprune out. build writes the six files
// that a description (see set_description.h) gives, through the record layer, so that they
// are made the way kitprune itself makes files; dump shows a set in readable form, check
// tells what in a set kitprune would trip over, plan shows what a run would remove, and
// diff compares two sets item by item.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console_capture.h"
#include "kitset_output.h"
#include "platform/platform.h"
#include "records/record_file.h"
#include "run/output_commit.h"
#include "set_check.h"
#include "set_description.h"
#include "set_diff.h"
#include "set_dump.h"
#include "set_plan.h"
#include "set_reader.h"
#include "set_unfinished.h"
#include "text_escape.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"

#ifndef KITSET_VERSION
#define KITSET_VERSION "unknown"
#endif

namespace kitprune::kitset {
namespace {

// The channels of the six files that build writes, b01 first.
constexpr int kBuildChannels = 120;

constexpr std::string_view kUsage = "usage: kitset build DESCRIPTION BASE [--force]";
constexpr std::string_view kDumpUsage = "usage: kitset dump [--json] BASE";
constexpr std::string_view kCheckUsage = "usage: kitset check [--json] BASE";
constexpr std::string_view kPlanUsage = "usage: kitset plan [--json] BASE NAME...";
constexpr std::string_view kDiffUsage = "usage: kitset diff [--json] A B";
constexpr std::string_view kRecoverUsage = "usage: kitset recover [--trust-owner] BASE";
constexpr std::string_view kUndoUsage = "usage: kitset undo [--show [--json] | --forget] BASE";

constexpr std::string_view kBuildHelp[] = {
    "Writes the file set BASE.b01 to BASE.b06 that the DESCRIPTION file describes;",
    "a DESCRIPTION of - is standard input. An existing set is replaced only with --force.",
    "",
    "Description lines (# starts a comment line):",
    "  app NUMBER NAME [TEXT]          .b01 application record",
    "  cmd NAME[/V] KIND [APP] [text=T] [binding=B] [rest=R]",
    "                                  .b02 command record",
    "  menu NAME[/V] [TEXT]            .b03 menu record",
    "  entry NAME[/V] KIND RECORD      .b05 index entry (no index is generated then)",
    "  raw EXT TEXT, or EXT TEXT       a record of any file, EXT being b01 to b06",
    "  header EXT TEXT                 the header record of b02, b03 or b05",
    "  count EXT N                     header columns 1-4 hold N",
    "  cut EXT N                       the last N bytes of the file are dropped",
    "  missing EXT                     the file is not written",
    "Quoted pieces keep blanks and take \\xNN, \\\" and \\\\. Only a \"/\" outside quotes",
    "sets the variant (NAME/V or \"NAME\"/\"V\"); one inside quotes belongs to the name.",
    "Exit status 0 when the set is written, 2 for a bad command line, an existing set",
    "without --force, or a description or set that cannot be read or written.",
};

constexpr std::string_view kDumpHelp[] = {
    "Shows the file set BASE.b01 to BASE.b06 one item a line, in this order:",
    "  set base=BASE",
    "  file EXT name=FILE bytes=N records=N [count=C] [cut=N]   (count for b02, b03, b05)",
    "  app record=R number=N name=T text=T commands=N          (the application run)",
    "  cmd record=R name=T variant=T kind=N app=N binding=T",
    "  menu record=R name=T variant=T text=T",
    "  entry record=R name=T variant=T kind=N source=N",
    "  stray EXT record=R why=W bytes=T",
    "W is not-application, behind-application-run, behind-count or cut-short.",
    "T is a text in double quotes without its trailing blanks, in which the bytes 0-31",
    "and 127-255 are written \\xNN (two upper-case hexadecimal digits), the quote \\\"",
    "and the backslash \\\\; every other byte (32-126) stands for itself. A number field",
    "that does not decode shows its columns as such a text.",
    "With --json the same as one JSON object, in which a text is a JSON string whose",
    "bytes 0-31 and 127-255 are written \\u00nn (the byte's value, two lower-case",
    "hexadecimal digits), the quote \\\" and the backslash \\\\; a number field is an",
    "integer, or null with its columns as a text in the key NAME_raw (\"kind_raw\").",
    "Exit status 0, 2 when the set is not there or cannot be read.",
};

constexpr std::string_view kCheckHelp[] = {
    "Checks the file set BASE.b01 to BASE.b06 and shows one line per finding:",
    "record counts against file sizes, partial records, number fields that do not",
    "decode, an index that is not sorted or whose entries name the wrong records,",
    "commands and menus without one index entry, commands of kind 25 or 26 of an",
    "application that no application record carries, an index too large for kitprune",
    "to rebuild, and what a run that died left beside the set.",
    "Lines beginning \"note: \" are no findings: records kitprune passes over and the",
    "ambiguous expressions that kitprune would report for the set, found by its own",
    "rebuild of the index where that reads the commands and menus (the first 16 columns",
    "of each counted record) as kitprune does; a partial-record finding names the record",
    "cut short.",
    "With --json one object {\"findings\":[...],\"notes\":[...]}, each item",
    "{\"kind\":K,\"file\":F,\"record\":R,\"text\":LINE} (file and record null where",
    "none is meant); texts as dump --json writes them.",
    "Exit status 0 when there is no finding, 1 when there is one, 2 when the set is not",
    "there or a file of it cannot be read.",
};

constexpr std::string_view kPlanHelp[] = {
    "Shows what a prompted kitprune run on BASE, in place, would do when it is answered",
    "with the NAMEs in order and then an empty answer: the applications and commands it",
    "removes, the names it does not find or never asks for, whether it writes the set,",
    "the index entries afterwards and its report of ambiguous expressions; when the run",
    "fails, its message and that it leaves the set unchanged. The run is kitprune's own:",
    "it reads the set where it stands and writes only to a private folder under $TMPDIR",
    "(or /tmp), which is removed again; nothing is written beside the set. It holds the",
    "set's lock as a reader does, trying again while another run holds it; a set that",
    "stays held is refused as the run would be. An unfinished replacement that an earlier",
    "run left is completed first, inside the plan only (first line: completes",
    "earlier-replacement).",
    "Texts as dump writes them, but answers as they were given, blanks included (a blank",
    "answer ends the questions as an empty one does); with --json one object, texts as",
    "dump --json writes them.",
    "Exit status 0 when something would be removed, 1 when nothing would, 2 when the",
    "run would fail or the plan cannot be made.",
};

constexpr std::string_view kDiffHelp[] = {
    "Compares the sets A and B kind by kind, one line per difference: \"- \" for what",
    "only A holds, \"+ \" for what only B holds, \"~ \" for an item that changed.",
    "Each kind is a shortest edit of its items in file order: the longest sequence of",
    "items alike in both, in order, is aligned; an item the other set holds alike",
    "elsewhere only moved and is not shown; what is left between two aligned items pairs",
    "by key (\"~ \"), the rest is \"- \" or \"+ \". Keys: applications by name, commands by",
    "name, variant, kind and application, menus by name and variant, index entries by",
    "name, variant and kind (compared by the command or menu they point at, shown by",
    "their source numbers), other records by their bytes, headers by their file (a right",
    "count is alike any right count); the .b04 and .b06 records by position. Record",
    "numbers alone are no difference: after a kitprune run diff shows the records it",
    "removed. Where one kind has very many differences, or a run of changes longer than",
    "4096 items, it is shown as ranges of records that differ:",
    "\"~ KIND range EXT a=F-L b=F-L\" (none for an empty side).",
    "Texts as dump writes them; with --json one object, texts as dump --json writes them.",
    "Exit status 0 when the sets hold the same items, 1 when they differ, 2 when either",
    "set is not there or cannot be read.",
};

constexpr std::string_view kRecoverHelp[] = {
    "Completes the replacement of the set BASE that a kitprune run (or kitset build) left",
    "unfinished when it was killed: the set becomes wholly the new one, and the hidden",
    "files the run left beside the set are removed. kitprune itself does the same before",
    "it reads a set; check shows whether there is anything to do.",
    "A record that another user wrote, or that others may write, is not obeyed; with",
    "--trust-owner, root completes a record of another user, but only what she could have",
    "done herself: every file at a name it gives absent or hers, in a directory she may write.",
    "A record that fits none of the set's files (a copy of the set) is not completed.",
    "Exit status 0 when a replacement was completed, 1 when there was nothing to complete,",
    "2 when the set is not there, a run is using it or the replacement cannot be completed.",
};

constexpr std::string_view kUndoHelp[] = {
    "Puts the set BASE back as it stood before the last run that replaced its files",
    "(kitprune, kitset build over a set, or kitset undo itself), byte for byte: every such",
    "run keeps the files it replaced beside the set as its previous generation",
    "(.BASE.EXT.kitprune-prev, described in .BASE.kitprune-prev), moved, not copied, and",
    "undo exchanges the set with it in one recorded replacement, locked as a run is. A",
    "second undo redoes the run. Where the run made the set from nothing, undo removes it.",
    "Refused, and nothing touched, where the set's files are not the ones that run wrote",
    "(the refusal names the file), or where the generation is not this user's own, private",
    "and whole. KITPRUNE_UNDO=0 in a run's environment keeps no generation.",
    "With --show it tells what the last run did and whether undo is possible (--json: one",
    "object); with --forget it drops the generation, freeing its files' space.",
    "Exit status 0 when done (--show: undo is possible), 1 when there is nothing to undo",
    "or undo is refused (the reason on standard error), 2 for a bad command line, a set",
    "that is not there, a run that is using it, or a generation that cannot be exchanged.",
};

struct Verb {
  std::string_view name;
  std::string_view usage;
  std::span<const std::string_view> help;
  std::size_t words;  // the verb included
  bool more_words;    // `words` at least, not exactly
  bool json;          // takes --json
};

constexpr Verb kVerbs[] = {
    {"build", kUsage, kBuildHelp, 3, false, false},
    {"dump", kDumpUsage, kDumpHelp, 2, false, true},
    {"check", kCheckUsage, kCheckHelp, 2, false, true},
    {"plan", kPlanUsage, kPlanHelp, 2, true, true},
    {"diff", kDiffUsage, kDiffHelp, 3, false, true},
    {"recover", kRecoverUsage, kRecoverHelp, 2, false, false},
    {"undo", kUndoUsage, kUndoHelp, 2, false, true},
};

// The top of kitset --help: every verb in one line, before the help of each.
constexpr std::string_view kOverview[] = {
    "usage: kitset VERB [OPTION...] WORD...   (kitset VERB --help shows one verb)",
    "  build DESCRIPTION BASE [--force]   write a set from a description (- is stdin)",
    "  dump [--json] BASE                 show the set, one item a line",
    "  check [--json] BASE                show what in the set kitprune would trip over",
    "  plan [--json] BASE NAME...         show what a run removing NAME... would do",
    "  diff [--json] A B                  show how two sets differ, item by item",
    "  recover [--trust-owner] BASE       complete a replacement that a killed run left",
    "  undo [--show [--json] | --forget] BASE",
    "                                     put the set back as before its last run",
    "  --version                          show the version",
};

// After every verb's help in kitset --help: the options of any verb, and the rule that each
// verb's status follows.
constexpr std::string_view kStatusRule[] = {
    "Options of every verb: --help or -h shows its help (alone, this text); --version",
    "alone shows the version; -- ends the options (a word after it is no option).",
    "",
    "Exit status of every verb: 0 done, or no findings; 1 findings, or nothing to do;",
    "2 a bad command line, or a set that is not there or cannot be read. A status 2 says",
    "why in one line: on standard error (\"kitset: ...\"), or as check's finding of the",
    "file that cannot be read.",
};

const Verb* find_verb(std::string_view name) {
  for (const Verb& verb : kVerbs) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

void show_help(const Verb& verb) {
  out_line(verb.usage);
  for (std::string_view line : verb.help) out_line(line);
}

// The description, a block at a time, from a file or, for "-", from standard input.
class DescriptionInput {
 public:
  // Opens the file; a failure ends kitset with its reason.
  explicit DescriptionInput(const std::string& path) : path_(path) {
    if (path == "-") return;
    FileInfo info;
    if (const int e = directories().stat_path(path, true, &info); e != 0)
      fail(path + ": " + error_text(e));
    if (info.exists() && !info.regular()) fail(path + ": not a regular file");
    if (const int e = file_system().open_existing(path, false, &fd_); e != 0)
      fail(path + ": " + error_text(e));
  }
  ~DescriptionInput() {
    if (fd_ >= 0) file_system().close(fd_);
  }
  DescriptionInput(const DescriptionInput&) = delete;
  DescriptionInput& operator=(const DescriptionInput&) = delete;

  // Whether the description is one of these files (the same file, not a link to it).
  bool is_one_of(const std::vector<std::string>& names) const {
    FileInfo own;
    if (fd_ < 0 || file_system().stat_open(fd_, &own) != 0) return false;
    for (const std::string& name : names) {
      FileInfo info;
      if (directories().stat_path(name, false, &info) == 0 && info.regular() &&
          info.device == own.device && info.inode == own.inode) {
        return true;
      }
    }
    return false;
  }

  // Reads the rest of the description into memory and closes it: next() gives it in one piece.
  void read_whole() {
    std::string rest;
    for (std::string_view bytes = next(); !bytes.empty(); bytes = next()) rest.append(bytes);
    whole_ = std::move(rest);
    done_ = false;
  }

  // The next bytes; empty at the end (and after it). A failed read ends kitset with its
  // reason.
  std::string_view next() {
    if (done_) return {};
    if (whole_) {
      done_ = true;
      return *whole_;
    }
    std::size_t got = 0;
    const int e = fd_ < 0 ? console_device().read_console(block_, sizeof block_, &got)
                          : file_system().read_at(fd_, block_, sizeof block_, at_, &got);
    if (e != 0 || got == 0) {
      done_ = true;
      if (fd_ >= 0) file_system().close(fd_);  // not held while the set is replaced
      fd_ = -1;
      if (e != 0)
        fail((path_ == "-" ? std::string("standard input") : path_) + ": " + error_text(e));
    }
    at_ += got;
    return {block_, got};
  }

 private:
  std::string path_;
  int fd_ = -1;  // -1: standard input, or the end was read
  std::uint64_t at_ = 0;
  bool done_ = false;
  std::optional<std::string> whole_;  // after read_whole()
  char block_[65536];
};

bool exists(const std::string& name) {
  FileInfo info;
  return directories().stat_path(name, false, &info) == 0 && info.exists();
}

// Whether some file of the set is there. A file that cannot even be looked at (a directory
// that may not be searched) ends kitset with its reason: the set cannot be read.
bool set_is_there(const std::string& base) {
  bool any = false;
  for (std::string_view extension : kSetExtensions) {
    const std::string name = set_file_name(base, extension);
    FileInfo info;
    if (const int e = directories().stat_path(name, false, &info); e != 0) {
      fail(name + ": " + error_text(e));
    }
    any = any || info.exists();
  }
  return any;
}

[[noreturn]] void fail_not_there(const std::string& base, std::string_view more = {}) {
  fail(base + ": no file of the set is there (" + set_file_name(base, "b01") + " to " +
       set_file_name(base, "b06") + ")" + std::string(more));
}

// The files of the set being built, written through the record layer as the description
// gives their records: each on a channel of its own, into a new file staged beside its
// target until the commit.
class StagedSetSink : public SetSink {
 public:
  StagedSetSink(const std::vector<std::string>& names, SetTransaction& transaction)
      : names_(names), transaction_(transaction) {
    for (int member = 0; member < 6; ++member) {
      // One line for a file that cannot be made: the record layer's reason, which names the
      // file, in place of its message and the reason both. The capture ends before kitset
      // does, so that nothing it kept is said again at the end.
      std::string why;
      {
        ConsoleCapture capture(true);
        if (!open_staged_record_file(transaction_, name(member), channel(member),
                                     kSetRecordLengths[member])) {
          why = capture.why();
          if (why.empty()) why = name(member) + ": cannot be made";
        }
      }
      if (!why.empty()) fail(why);
    }
  }
  void put(int member, std::size_t k, std::string_view record) override {
    write_record(channel(member), static_cast<int>(k), record.data(),
                 static_cast<int>(record.size()));
  }
  void end(int member, bool written, std::uint64_t size) override {
    if (!written) {
      // A file described as missing must not survive from the set it replaces: it goes
      // with the same recorded replacement as the new files come.
      close_record_file(channel(member), Disposition::remove);
      transaction_.stage_removal(name(member));
      return;
    }
    cut_record_file(channel(member), size);
    close_record_file(channel(member));
  }

 private:
  static int channel(int member) { return kBuildChannels + member; }
  const std::string& name(int member) const { return names_[static_cast<std::size_t>(member)]; }

  const std::vector<std::string>& names_;
  SetTransaction& transaction_;
};

// Takes the set's lock for the rest of the process, so that no kitprune run works on the
// set meanwhile, and completes what an earlier run left unfinished of a replacement of the
// set; the lines say what was done. Where no lock can be made (a directory that cannot be
// written) the set goes on without one, unless a replacement is left there unfinished.
std::vector<std::string> take_set(const std::string& base, bool trust_owner = false) {
  register_record_end_action();
  const SetTaking taking = take_file_set(set_path_of(base), SetLockMode::exclusive, trust_owner);
  if (taking.lock == SetLockResult::in_use) fail(taking.reason);
  const Recovery& recovery = taking.recovery;
  // Said also where the recovery fails: a dead run's lock file taken over, say.
  for (const std::string& warning : recovery.warnings) complain(warning);
  std::vector<std::string> lines;
  switch (recovery.outcome) {
    case Recovery::Outcome::nothing:
      break;
    case Recovery::Outcome::completed:
      lines.push_back(recovery.forgot
                          ? "completed the drop of the previous generation of " + base +
                                " that kitset undo --forget left unfinished"
                          : "completed the replacement of " + base + " that a run left unfinished");
      break;
    case Recovery::Outcome::undone:
      lines.push_back("removed the record of a replacement of " + base +
                      " that never began; the set is as it was");
      break;
    case Recovery::Outcome::untrusted:
    case Recovery::Outcome::in_use:
      fail(recovery.detail);
    case Recovery::Outcome::cannot_complete:
      fail(base + ": an unfinished replacement cannot be completed" +
           (taking.lock == SetLockResult::held ? ": " : " here: ") + recovery.detail);
  }
  for (const std::string& removed : recovery.removed) lines.push_back("removed " + removed);
  return lines;
}

int recover(const std::string& base, bool trust_owner) {
  // Obeying another user's record is root's decision to make, for a set root looks after.
  if (trust_owner && process_control().user_id() != 0) fail("--trust-owner is for root only");
  set_is_there(base);  // a set that cannot be looked at cannot be recovered either
  const std::vector<std::string> lines = take_set(base, trust_owner);
  for (const std::string& line : lines) out_line(line);
  if (!lines.empty()) return 0;
  // Nothing was left to complete: of a set that is there, that is the answer; of one that
  // is not, most likely a mistyped name, and it is said.
  if (!set_is_there(base)) fail_not_there(base, ", and nothing of a replacement to complete");
  out_line("nothing to complete for " + base);
  return 1;
}

// The new set's size is not known before the description is read: a build makes room, by
// dropping the kept generation, where the free space is less than the set it replaces.
void make_room_for_build(const std::string& base) {
  std::uint64_t bound = 4096;
  for (std::string_view extension : kSetExtensions) {
    FileInfo info;
    if (directories().stat_path(set_file_name(base, extension), false, &info) == 0 &&
        info.regular()) {
      bound += info.size + 4096;
    }
  }
  if (const std::string note = make_room_for(set_path_of(base), bound); !note.empty()) {
    complain(note);
  }
}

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
  std::string why;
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
          view.record.keeps && parse_generation(view.record.description, &view.next, &why);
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
    json.append(view.described ? "{" + description_json(view.next) + "}" : "null");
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

// Takes the set's lock first: a look at the generation while another run commits could meet
// it between its old files and its new ones. Then nothing kept ends with 1 (or 2 where the
// set is not there either).
bool generation_taken(const std::string& base) {
  set_is_there(base);  // a set that cannot be looked at ends kitset here
  for (const std::string& line : take_set(base)) out_line(line);
  return generation_is_there(base);
}

int forget(const std::string& base) {
  const std::string set_path = set_path_of(base);
  if (!generation_taken(base)) return nothing_kept(base);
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

int undo(const std::string& base) {
  const std::string set_path = set_path_of(base);
  if (!generation_taken(base)) return nothing_kept(base);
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

void build(const std::string& description_path, const std::string& base, bool force) {
  DescriptionInput description(description_path);
  const std::string shown_path = description_path == "-" ? "standard input" : description_path;
  std::vector<std::string> names;
  for (std::string_view extension : kSetExtensions) {
    names.push_back(set_file_name(base, extension));
    if (!force && exists(names.back())) {
      fail(names.back() + " exists (--force replaces the set)");
    }
  }
  // A description that is a file of the set it replaces is read before any file is made:
  // the new set cannot take the place of a file that is held open.
  if (description.is_one_of(names)) description.read_whole();
  // Locked and whole first: a kitprune run must not work on the set meanwhile, and a
  // replacement left unfinished is completed before this one replaces it.
  take_set(base);
  make_room_for_build(base);
  std::vector<std::string> words = {"kitset", "build", description_path, base};
  if (force) words.push_back("--force");
  set_run_words(std::move(words));
  // Staged, the new files replace an old set together or not at all: a bad line ends kitset
  // before the commit, and the end of the process removes the staging files.
  SetTransaction& transaction = begin_set_transaction();
  StagedSetSink sink(names, transaction);
  SetBuilder builder(&sink);
  std::string error;
  for (std::string_view bytes = description.next(); !bytes.empty(); bytes = description.next()) {
    if (!builder.add(bytes, &error)) fail(shown_path + ": " + error);
  }
  if (!builder.finish(&error)) fail(shown_path + ": " + error);
  commit_or_stop(transaction, set_path_of(base));
}

// kitset's standard output, a piece at a time.
void emit(std::string_view text) { out_text(text); }

// Channels of the sets that dump, check and diff read.
constexpr int kFirstSetChannels = 100;
constexpr int kSecondSetChannels = 110;

void dump(const std::string& base, bool json) {
  if (!set_is_there(base)) fail_not_there(base);
  SetReader set(base, kFirstSetChannels);
  std::string trouble = dump_trouble(set);
  if (!trouble.empty() || !dump_set(set, json, emit, &trouble)) fail(trouble);
}

int check(const std::string& base, bool json) {
  // A set of which nothing is there, not even a run's leftovers, is no set to check.
  if (!set_is_there(base) && unfinished_findings(base).empty()) fail_not_there(base);
  SetCheck check(base);
  bool first = true;
  bool unreadable = false;  // a file, or the directory, that could not be read
  const auto show = [&](const Finding& f) {
    unreadable = unreadable || f.kind == "unreadable" || f.kind == "trouble";
    if (!json) return out_line(f.text);
    if (!first) out_text(",");
    first = false;
    out_text(finding_json(f));
  };
  if (json) out_text("{\"findings\":[");
  // What a run that died left beside the set comes first: a set that is half replaced is
  // said before what its mixed files show (recover completes it).
  const std::vector<Finding> unfinished = unfinished_findings(base);
  for (const Finding& f : unfinished) show(f);
  const int findings = check.findings(show);
  if (json) out_text("], \"notes\":[");
  first = true;
  check.notes(show);
  for (const Finding& f : unfinished_notes(base)) show(f);
  if (json) out_line("]}");
  if (unreadable) return kTrouble;
  return findings == 0 && unfinished.empty() ? 0 : 1;
}

int plan(const std::string& base, const std::vector<std::string>& names, bool json) {
  Plan result;
  std::string trouble;
  if (!plan_run(base, names, &result, &trouble)) fail(trouble);
  // A run that fails because no file of the set is there: said as every verb says it.
  if (result.fails() && !set_is_there(base)) fail_not_there(base);
  if (json) {
    out_line(plan_json(result));
  } else {
    for (const std::string& line : plan_lines(result)) out_line(line);
  }
  if (result.fails()) return kTrouble;
  return result.writes ? 0 : 1;
}

int diff(const std::string& a, const std::string& b, bool json) {
  if (!set_is_there(a)) fail_not_there(a);
  if (!set_is_there(b)) fail_not_there(b);
  SetReader first(a, kFirstSetChannels);
  std::string trouble = dump_trouble(first);
  if (!trouble.empty()) fail(trouble);
  SetReader second(b, kSecondSetChannels);
  trouble = dump_trouble(second);
  if (!trouble.empty()) fail(trouble);
  const long long differences = diff_sets(first, second, json, emit, &trouble);
  if (differences < 0) fail(trouble);
  return differences == 0 ? 0 : 1;
}

// The words of kitset's command line: the verb and its words, and the options.
struct CommandLine {
  std::vector<std::string> words;
  bool force = false;
  bool trust_owner = false;
  bool help = false;
  bool json = false;
  bool version = false;
  bool show = false;
  bool forget = false;
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (options_end || word == "-" || word.size() < 2 || word[0] != '-') {
      line.words.push_back(word);
    } else if (word == "--") {
      options_end = true;
    } else if (word == "--force") {
      line.force = true;
    } else if (word == "--trust-owner") {
      line.trust_owner = true;
    } else if (word == "--json") {
      line.json = true;
    } else if (word == "--show") {
      line.show = true;
    } else if (word == "--forget") {
      line.forget = true;
    } else if (word == "--help" || word == "-h") {
      line.help = true;
    } else if (word == "--version") {
      line.version = true;
    } else {
      fail("unknown option " + word + "; kitset --help shows the verbs and their options");
    }
  }
  return line;
}

// A command line without a verb: the version, the help of every verb, or a refusal.
[[noreturn]] void without_verb(const CommandLine& line) {
  if (line.version) {
    out_line("kitset " KITSET_VERSION);
    finish(0);
  }
  if (line.help) {
    for (std::string_view text : kOverview) out_line(text);
    out_line("");
    for (const Verb& verb : kVerbs) {
      show_help(verb);
      out_line("");
    }
    for (std::string_view text : kStatusRule) out_line(text);
    finish(0);
  }
  fail(
      "no verb; the verbs are build, dump, check, plan, diff, recover, undo (kitset --help shows "
      "them)");
}

// The verb named first, with the options and the number of words it takes.
const Verb& checked_verb(const CommandLine& line) {
  const std::vector<std::string>& words = line.words;
  const Verb* verb = find_verb(words[0]);
  if (verb == nullptr) {
    fail("unknown verb " + words[0] +
         "; the verbs are build, dump, check, plan, diff, recover, undo");
  }
  if (line.help) {
    show_help(*verb);
    finish(0);
  }
  if (line.version) fail("--version stands alone");
  if (line.force && verb->name != "build") fail("--force belongs to build only");
  if (line.trust_owner && verb->name != "recover") fail("--trust-owner belongs to recover only");
  if (line.json && !verb->json) fail("--json belongs to dump, check, plan, diff and undo --show");
  if ((line.show || line.forget) && verb->name != "undo") {
    fail(std::string(line.show ? "--show" : "--forget") + " belongs to undo only");
  }
  if (line.show && line.forget) fail("--show and --forget exclude each other");
  if (line.json && verb->name == "undo" && !line.show)
    fail("--json belongs to undo --show only (kitset undo --show --json BASE)");
  if (verb->more_words ? words.size() < verb->words : words.size() != verb->words) {
    fail(verb->usage);
  }
  return *verb;
}

[[noreturn]] void run_verb(const Verb& verb, const CommandLine& line) {
  const std::vector<std::string>& words = line.words;
  // The verbs that only read leave the current directory as it is: not even a killed run's
  // scratch files go there (recover, build and undo remove them, as a run does).
  const bool only_reads = verb.name == "dump" || verb.name == "check" || verb.name == "plan" ||
                          verb.name == "diff" || (verb.name == "undo" && line.show);
  if (only_reads) leave_scratch_leftovers();
  if (verb.name == "build") {
    build(words[1], words[2], line.force);
    finish(0);
  }
  if (verb.name == "dump") {
    dump(words[1], line.json);
    finish(0);
  }
  if (verb.name == "plan") {
    finish(plan(words[1], std::vector<std::string>(words.begin() + 2, words.end()), line.json));
  }
  if (verb.name == "diff") finish(diff(words[1], words[2], line.json));
  if (verb.name == "recover") finish(recover(words[1], line.trust_owner));
  if (verb.name == "undo") {
    finish(line.show     ? show_undo(words[1], line.json)
           : line.forget ? forget(words[1])
                         : undo(words[1]));
  }
  finish(check(words[1], line.json));
}

}  // namespace
}  // namespace kitprune::kitset

// The test build of kitset with a fault platform in front of the system
// (kitset_fault_runner.cc) enters here under another name.
#ifndef KITSET_ENTRY
#define KITSET_ENTRY main
#endif

int KITSET_ENTRY(int argc, char** argv) {
  using namespace kitprune;
  using namespace kitprune::kitset;
  prepare_process();
  name_the_program("kitset");
  take_over_console();
  const CommandLine line = read_command_line(argc, argv);
  if (line.words.empty()) without_verb(line);
  run_verb(checked_verb(line), line);
}
