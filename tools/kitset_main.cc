// kitset: makes file sets for trying kitprune out. Its one verb, build, writes the six
// files that a description (see set_description.h) gives, through the record layer, so
// that they are made the way kitprune itself makes files.
#include <string>
#include <string_view>
#include <vector>

#include "records/platform.h"
#include "records/record_file.h"
#include "run/console.h"
#include "set_description.h"

namespace kitprune::kitset {
namespace {

constexpr int kDescriptionChannel = kPrincipalChannel;
constexpr int kSetChannel = kOutputChannel;

constexpr std::string_view kUsage = "usage: kitset build DESCRIPTION BASE [--force]";

constexpr std::string_view kHelp[] = {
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
  commit_staging();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A file described as missing must not survive from the set it replaces.
    if (files.files[i].written || !exists(names[i])) continue;
    if (const int e = platform().remove(names[i]); e != 0) {
      fail("cannot delete " + names[i] + ": " + error_text(e));
    }
  }
}

}  // namespace
}  // namespace kitprune::kitset

int main(int argc, char** argv) {
  using namespace kitprune;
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
      kitset::fail("unknown option " + word + "; " + std::string(kitset::kUsage));
    } else {
      words.push_back(word);
    }
  }
  if (help) {
    write_line(kitset::kUsage);
    for (std::string_view line : kitset::kHelp) write_line(line);
    end_process(0);
  }
  if (words.size() != 3 || words[0] != "build") kitset::fail(kitset::kUsage);
  kitset::build(words[1], words[2], force);
  end_process(0);
}
