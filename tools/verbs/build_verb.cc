// kitset build: the six files that a description (reading/set_description.h) gives,
// written through the record layer, so that they are made the way kitprune itself makes
// files, and moved into place in one recorded replacement.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/console_capture.h"
#include "output/kitset_output.h"
#include "platform/platform.h"
#include "reading/set_description.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "run/output_commit.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"
#include "verbs/kitset_verbs.h"
#include "verbs/set_taking.h"

namespace kitprune::kitset {
namespace {

// The channels of the six files that build writes, b01 first.
constexpr int kBuildChannels = 120;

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

}  // namespace

void build(const std::string& description_path, const std::string& base, bool force,
           SetLocks& locks) {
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
  take_set(base, locks);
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

}  // namespace kitprune::kitset
