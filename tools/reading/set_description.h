// A readable description of a file set and the bytes of its six files. Tests, the demo
// set and `kitset build` describe sets this way instead of spelling out record columns.
//
// One line per item; blank lines and lines whose first non-blank character is "#" are
// ignored. Words are separated by blanks or tabs. A word may hold quoted pieces ("A B"),
// inside which \xNN gives any byte, \" a quote and \\ a backslash. A text that runs to the
// end of the line (TEXT below) is taken literally, except that quoted pieces in it are
// decoded and trailing blanks are dropped; quotes keep leading blanks and escapes.
//
//   app NUMBER NAME [TEXT]    .b01 application record: "#1", NUMBER (I4), NAME (A20),
//                             TEXT in columns 27-82
//   cmd NAME[/V] KIND [APP] [text=T] [binding=B] [rest=R]
//                             .b02 command record: NAME in columns 1-15, variant V in
//                             column 16, T in 17-96, KIND (I4) in 97-100, APP (I4, default
//                             0) in 105-108, R in 113-249; B replaces the binding group
//                             (columns 97-112) whole
//   menu NAME[/V] [TEXT]      .b03 menu record: name field in columns 1-16, TEXT in 17-56
//   entry NAME[/V] KIND RECORD
//                             .b05 index entry written as given (A16, I4, I4)
//   raw EXT TEXT, or EXT TEXT a record of any file (EXT is b01..b06), blank-padded
//   header EXT TEXT           the header record of b02, b03 or b05, instead of a computed one
//   count EXT N               columns 1-4 of that header hold N instead of the record count
//   cut EXT N                 the last N bytes of the file are dropped
//   missing EXT               the file is not written
//
// A NUMBER, KIND, APP, N or RECORD is an integer that fits in 4 columns, or a quoted text
// of up to 4 characters placed as it stands ("    " for a blank field, "12a " for letters).
// Names are cut nowhere: a name longer than its field is an error, as is any text longer
// than its columns. Records of one file keep the order of their lines.
//
// Headers of b02, b03 and b05 are computed: the record count including the header, then
// blanks. Unless b05 has entry or raw records of its own, it is the expression index of
// the described set: one entry per data record of b02 (kind 1) and then of b03 (kind 8),
// with its source record number, sorted by the 16-character name field as unsigned bytes
// (equal names keep that order).
#ifndef KITPRUNE_TOOLS_READING_SET_DESCRIPTION_H_
#define KITPRUNE_TOOLS_READING_SET_DESCRIPTION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kitprune::kitset {

inline constexpr std::array<std::string_view, 6> kSetExtensions = {"b01", "b02", "b03",
                                                                   "b04", "b05", "b06"};
inline constexpr std::array<int, 6> kSetRecordLengths = {82, 249, 56, 32, 24, 16};

// The position of the extension in kSetExtensions; -1 when it names no member of a set.
int set_member_index(std::string_view extension);

// Where the records of a described set go, as its lines are read. A member is a position in
// kSetExtensions; record k of a member's file is bytes (k-1)*length to k*length of it.
class SetSink {
 public:
  virtual ~SetSink() = default;
  // Record k (from 1) of the member's file, whole. Records come one behind the last, except
  // record 1 of a file with a header (b02, b03, b05): blanks before any other record of the
  // file, and the header itself again at the end.
  virtual void put(int member, std::size_t k, std::string_view record) = 0;
  // The member's file is complete: not `written` (described as missing), or its first `size`
  // bytes are the file (fewer than were put where the file is cut).
  virtual void end(int member, bool written, std::uint64_t size) = 0;
};

// Reads a description piece by piece and puts every record as soon as its line is read. It
// holds a line at a time, the settings of the six files and, unless the description gives
// the index, the name fields that the generated index is made of (one per command and menu).
class SetBuilder {
 public:
  // Puts the blank header records at once.
  explicit SetBuilder(SetSink* sink);
  ~SetBuilder();
  SetBuilder(const SetBuilder&) = delete;
  SetBuilder& operator=(const SetBuilder&) = delete;

  // The next bytes of the description: every line they complete is read. On a bad line gives
  // false and "line N: " and the reason in *error; the builder is spent then.
  bool add(std::string_view bytes, std::string* error);
  // The end of the description: its last line when no line end closes it, then the headers
  // and the generated index are put and every file ended. False as for add, also for a cut
  // longer than its file (then no file is ended).
  bool finish(std::string* error);

 private:
  class Description;
  std::unique_ptr<Description> description_;
  std::string partial_;  // the start of a line that the bytes so far have not ended
};

// One file of a described set.
struct SetFile {
  bool written = true;  // false for a file described as missing
  std::string bytes;
};

// The six files of a set, in the order of kSetExtensions.
struct SetFiles {
  std::array<SetFile, 6> files;

  // REQUIRES: extension is one of kSetExtensions (else std::out_of_range).
  SetFile& file(std::string_view extension);
  const SetFile& file(std::string_view extension) const;
};

// Turns a description into the bytes of the six files, in memory. On a bad line gives false
// and "line N: " and the reason in *error; *files is then unspecified.
bool build_set_files(std::string_view description, SetFiles* files, std::string* error);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_READING_SET_DESCRIPTION_H_
