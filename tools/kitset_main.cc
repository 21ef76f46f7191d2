// kitset: makes and examines file sets for trying kitprune out. build writes the six files
// that a description (see set_description.h) gives, through the record layer, so that they
// are made the way kitprune itself makes files; dump shows a set in readable form and
// check tells what in a set kitprune would trip over.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/platform.h"
#include "records/record_file.h"
#include "records/set_commit.h"
#include "run/console.h"
#include "set_check.h"
#include "set_description.h"
#include "set_dump.h"

namespace kitprune::kitset {
namespace {

constexpr int kDescriptionChannel = kPrincipalChannel;
constexpr int kSetChannel = kOutputChannel;

constexpr std::string_view kUsage = "usage: kitset build DESCRIPTION BASE [--force]";
constexpr std::string_view kDumpUsage = "usage: kitset dump BASE";
constexpr std::string_view kCheckUsage = "usage: kitset check BASE";

constexpr std::string_view kBuildHelp[] = {
    "Writes the file set BASE.b01 to BASE.b06 that the DESCRIPTION file describes.",
    "An existing set is replaced only with --force.",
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
    "Quoted pieces keep blanks and take \\xNN, \\\" and \\\\.",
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
    "T is a text in double quotes without trailing blanks (\\xNN, \\\" and \\\\ inside);",
    "a number field that does not decode shows its columns as such a text.",
};

constexpr std::string_view kCheckHelp[] = {
    "Checks the file set BASE.b01 to BASE.b06 and shows one line per finding:",
    "record counts against file sizes, partial records, number fields that do not",
    "decode, an index that is not sorted or whose entries name the wrong records,",
    "commands and menus without one index entry, commands of kind 25 or 26 of an",
    "application that no application record carries.",
    "Lines beginning \"note: \" are no findings: records kitprune passes over and the",
    "ambiguous expressions that kitprune would report for the set.",
    "Exit status 0 when there is no finding, 1 when there is one.",
};

struct Verb {
  std::string_view name;
  std::string_view usage;
  std::span<const std::string_view> help;
  std::size_t words;  // the verb included
};

constexpr Verb kVerbs[] = {
    {"build", kUsage, kBuildHelp, 3},
    {"dump", kDumpUsage, kDumpHelp, 2},
    {"check", kCheckUsage, kCheckHelp, 2},
};

const Verb* find_verb(std::string_view name) {
  for (const Verb& verb : kVerbs) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

void show_help(const Verb& verb) {
  write_line(verb.usage);
  for (std::string_view line : verb.help) write_line(line);
}

[[noreturn]] void fail(std::string_view why) {
  write_line("kitset: " + std::string(why));
  end_process(1);
}

// The description's bytes, through the record layer one byte a record, since a text file
// has no record length of its own. "Missing file " and the name when it cannot be opened.
bool read_description(const std::string& path, std::string* text) {
  if (!open_record_file(path, kDescriptionChannel, 1, 0)) return false;
  char byte = 0;
  for (int k = 1; read_record(kDescriptionChannel, k, &byte, 1, Want::status) == kDone; ++k) {
    text->push_back(byte);
  }
  close_record_file(kDescriptionChannel);
  return true;
}

bool exists(const std::string& name) {
  FileInfo info;
  return platform().stat_path(name, false, &info) == 0 && info.exists();
}

// Writes one file of the set. A size that is no multiple of the record length (a cut
// file) is written one byte a record, since a record is always written whole.
void write_set_file(const std::string& name, int record_length, const std::string& bytes) {
  const int length =
      bytes.size() % static_cast<std::size_t>(record_length) == 0 ? record_length : 1;
  if (!open_record_file(name, kSetChannel, length, 1)) end_process(1);
  const std::size_t step = static_cast<std::size_t>(length);
  for (std::size_t at = 0, k = 1; at < bytes.size(); at += step, ++k) {
    write_record(kSetChannel, static_cast<int>(k), bytes.data() + at, length);
  }
  close_record_file(kSetChannel);
}

void build(const std::string& description_path, const std::string& base, bool force) {
  std::string description;
  if (!read_description(description_path, &description)) end_process(1);
  SetFiles files;
  std::string error;
  if (!build_set_files(description, &files, &error)) fail(description_path + ": " + error);

  std::vector<std::string> names;
  for (std::string_view extension : kSetExtensions) {
    names.push_back(set_file_name(base, extension));
    if (!force && exists(names.back())) {
      fail(names.back() + " exists (--force replaces the set)");
    }
  }
  // Staged, the new files replace an old set together or not at all.
  begin_staging();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (files.files[i].written)
      write_set_file(names[i], kSetRecordLengths[i], files.files[i].bytes);
  }
  commit_staging(set_path_of(base));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A file described as missing must not survive from the set it replaces.
    if (files.files[i].written || !exists(names[i])) continue;
    if (const int e = platform().remove(names[i]); e != 0) {
      fail("cannot delete " + names[i] + ": " + error_text(e));
    }
  }
}

// A dump needs the whole set; a file that is missing or unreadable is the one line shown.
void dump(const std::string& base) {
  const SetImage image = read_set(base);
  for (const MemberImage& member : image.members) {
    if (!member.present) fail("missing file " + member.name);
    if (!member.open_error.empty()) fail(member.name + ": " + member.open_error);
  }
  for (const std::string& line : dump_lines(image)) write_line(line);
}

int check(const std::string& base) {
  const CheckResult result = check_set(base);
  for (const std::string& line : result.findings) write_line(line);
  for (const std::string& line : result.notes) write_line(line);
  return result.clean() ? 0 : 1;
}

}  // namespace
}  // namespace kitprune::kitset

int main(int argc, char** argv) {
  using namespace kitprune;
  using kitset::fail;
  prepare_process();
  std::vector<std::string> words;
  bool force = false;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--force") {
      force = true;
    } else if (word == "--help" || word == "-h") {
      help = true;
    } else if (word.size() > 1 && word[0] == '-') {
      fail("unknown option " + word + "; kitset --help shows the verbs and their options");
    } else {
      words.push_back(word);
    }
  }
  if (words.empty() && help) {
    for (const kitset::Verb& verb : kitset::kVerbs) {
      kitset::show_help(verb);
      write_line("");
    }
    end_process(0);
  }
  if (words.empty()) {
    fail("no verb; " + std::string(kitset::kUsage) + ", or dump BASE, or check BASE");
  }
  const kitset::Verb* verb = kitset::find_verb(words[0]);
  if (verb == nullptr) fail("unknown verb " + words[0] + "; the verbs are build, dump, check");
  if (help) {
    kitset::show_help(*verb);
    end_process(0);
  }
  if (force && verb->name != "build") fail("--force belongs to build only");
  if (words.size() != verb->words) fail(verb->usage);
  if (verb->name == "build") {
    kitset::build(words[1], words[2], force);
    end_process(0);
  }
  if (verb->name == "dump") {
    kitset::dump(words[1]);
    end_process(0);
  }
  end_process(kitset::check(words[1]));
}
