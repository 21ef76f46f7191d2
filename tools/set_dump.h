// Reading a whole file set through the record layer and showing it in readable form.
// `kitset dump` prints dump_lines(); `kitset check` works on the same reading.
#ifndef KITPRUNE_TOOLS_SET_DUMP_H_
#define KITPRUNE_TOOLS_SET_DUMP_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kitprune {
class Platform;
}

namespace kitprune::kitset {

// While it lives, what the program shows on the console is kept here instead of reaching
// standard output, so that the record layer's messages and kitprune's report can be read
// back as text. Everything else goes to the platform that was in place.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The lines shown so far, without their line ends.
  std::vector<std::string> lines();
  // The same lines joined by "; ".
  std::string text();

 private:
  class Forwarder;
  Platform* previous_;
  std::unique_ptr<Forwarder> forwarder_;
};

// One file of a set as it stands on disk.
struct MemberImage {
  std::string extension;  // "b01" .. "b06"
  std::string name;       // set_file_name(base, extension)
  int record_length = 0;
  bool present = false;    // the file exists
  std::string open_error;  // when it exists but the record layer could not open it
  std::uint64_t size = 0;
  std::uint64_t device = 0, inode = 0;  // of the file that was read
  bool read = false;                    // the records below were read
  std::vector<std::string> records;     // the whole records, record k at [k - 1]
  std::optional<std::string> cut;       // the bytes of a last record cut short
};

struct SetImage {
  std::string base;
  std::array<MemberImage, 6> members;  // in the order of kSetExtensions
  const MemberImage& member(std::string_view extension) const;
};

// Reads the six files of the set through the record layer. Never ends the process; the
// record layer's own messages (a file that cannot be opened) land in open_error. Without
// `copied_files`, the records of ".b04" and ".b06" (which kitprune only copies, and which
// can be large) are not read: only whether the file is there, its size and its identity.
SetImage read_set(const std::string& base, bool copied_files = true);

// A text-coded number field: its value when it decodes, and its columns as they stand.
struct NumberField {
  std::optional<int> value;
  std::string raw;
};

struct ApplicationRecord {
  int record = 0;
  NumberField number;  // columns 3-6
  std::string name;    // columns 7-26
  std::string text;    // columns 27-82
};

struct CommandRecord {
  int record = 0;
  std::string name_field;   // columns 1-16: the name and the variant character
  NumberField kind;         // columns 97-100
  NumberField application;  // columns 105-108
  std::string binding;      // columns 97-112
  std::string text;         // columns 17-96
  std::string rest;         // columns 113-249
};

struct MenuRecord {
  int record = 0;
  std::string name_field;  // columns 1-16
  std::string text;        // columns 17-56
};

struct EntryRecord {
  int record = 0;
  std::string name_field;  // columns 1-16
  NumberField kind;        // columns 17-20
  NumberField source;      // columns 21-24
};

// A record that is not what its place in the file says.
struct StrayRecord {
  std::string extension;
  int record = 0;
  std::string why;  // not-application, behind-application-run, behind-count, cut-short
  std::string bytes;
};

// The record count of a ".b02", ".b03" or ".b05" file; no value when the file is empty.
struct HeaderCount {
  bool present = false;
  NumberField count;
};

// The set as kitprune reads it: the application run of ".b01", the data records of
// ".b02", ".b03" and ".b05" (records 2 to the record count, as far as the file holds
// them; with a count that does not decode, every whole record after the header), and the
// records that fall outside all that.
struct SetView {
  std::vector<ApplicationRecord> applications;
  std::vector<CommandRecord> commands;
  std::vector<MenuRecord> menus;
  std::vector<EntryRecord> entries;
  std::vector<StrayRecord> strays;
  HeaderCount command_count, menu_count, entry_count;
};

SetView view_set(const SetImage& image);

// Columns first..first+width-1 (from 1) of a record, blank-padded where it is shorter.
std::string record_columns(const std::string& record, int first, int width);
// The I4 number field in columns first..first+3, decoded as kitprune decodes it.
NumberField record_number_field(const std::string& record, int first);
// The value, or the columns as a quoted text when they do not decode.
std::string number_text(const NumberField& field);

// Number of commands of kind 25 or 26 that carry the application number.
int commands_of_application(const SetView& view, int number);

// A text in double quotes, trailing blanks dropped; bytes outside 32-126 as \xNN, and
// \" and \\ for the quote and the backslash.
std::string quoted(std::string_view text);

// The readable form of the set, one item per line (the format is in kitset.1).
std::vector<std::string> dump_lines(const SetImage& image);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_SET_DUMP_H_
