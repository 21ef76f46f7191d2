// Reading a file set a record at a time through the record layer, and the meaning of its
// records as kitprune reads them. Nothing here holds a file: the readers keep the record
// in hand and the few facts that the record layer's header and sizes give.
#ifndef KITPRUNE_TOOLS_READING_SET_READER_H_
#define KITPRUNE_TOOLS_READING_SET_READER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kitprune::kitset {

// Positions of the files of a set in kSetExtensions.
enum Member : int { kB01 = 0, kB02 = 1, kB03 = 2, kB04 = 3, kB05 = 4, kB06 = 5 };

// A text-coded number field: its value when it decodes, and its columns as they stand.
struct NumberField {
  std::optional<int> value;
  std::string raw;
};

// The I4 number field in columns first..first+3 (from 1), decoded as kitprune decodes it.
NumberField number_field(std::string_view record, int first);
// Columns first..first+width-1 (from 1) of a record, as far as the record holds them.
std::string_view columns(std::string_view record, int first, int width);
// The value, or the columns as a quoted text when they do not decode.
std::string number_text(const NumberField& field);

// The records, as views of the record bytes that the reader holds.
struct ApplicationRecord {
  std::uint64_t record = 0;
  NumberField number;     // columns 3-6
  std::string_view name;  // columns 7-26
  std::string_view text;  // columns 27-82
};
ApplicationRecord application_of(std::uint64_t k, std::string_view record);

struct CommandRecord {
  std::uint64_t record = 0;
  std::string_view name_field;  // columns 1-16: the name and the variant character
  NumberField kind;             // columns 97-100
  NumberField application;      // columns 105-108
  std::string_view binding;     // columns 97-112
  std::string_view text;        // columns 17-96
  std::string_view rest;        // columns 113-249
};
CommandRecord command_of(std::uint64_t k, std::string_view record);
// A command of kind 25 or 26: one that belongs to its application and goes with it.
bool belongs_to_application(const CommandRecord& c);

struct MenuRecord {
  std::uint64_t record = 0;
  std::string_view name_field;  // columns 1-16
  std::string_view text;        // columns 17-56
};
MenuRecord menu_of(std::uint64_t k, std::string_view record);

struct EntryRecord {
  std::uint64_t record = 0;
  std::string_view name_field;  // columns 1-16
  NumberField kind;             // columns 17-20
  NumberField source;           // columns 21-24
};
EntryRecord entry_of(std::uint64_t k, std::string_view record);

// A record that is not what its place in the file says.
struct StrayRecord {
  std::string_view extension;
  std::uint64_t record = 0;
  std::string_view why;  // not-application, behind-application-run, behind-count, cut-short
  std::string_view bytes;
};

// The record count of a ".b02", ".b03" or ".b05" file; not present when the file is empty.
struct HeaderCount {
  bool present = false;
  NumberField count;
};

// One file of a set as it stands on disk.
struct MemberFile {
  std::string extension;  // "b01" .. "b06"
  std::string name;       // set_file_name(base, extension)
  int record_length = 0;
  bool present = false;    // the file exists
  std::string open_error;  // it exists, but cannot be opened or read
  std::uint64_t size = 0;
  std::uint64_t whole = 0;         // whole records
  std::optional<std::string> cut;  // the bytes of a last record cut short
  HeaderCount header;              // for b02, b03 and b05
  int channel = -1;                // the record layer's channel while it is open

  bool readable() const { return present && open_error.empty(); }
  // The last data record of b02, b03 or b05 as kitprune takes them: the record count, as
  // far as the file holds records (every whole record when the count does not decode).
  std::uint64_t last_data_record() const;
};

// The application run of ".b01": the unbroken run of records that begin with "#1", from the
// first whole record that does. first is 0 when there is none.
struct ApplicationRun {
  std::uint64_t first = 0, last = 0;
  bool contains(std::uint64_t k) const { return first != 0 && k >= first && k <= last; }
};

// The six files of a set, open for reading through the record layer on the channels
// first_channel to first_channel + 5. Never ends the process: a file that is missing or
// cannot be opened is noted in its MemberFile, and the record layer's messages land there.
class SetReader {
 public:
  SetReader(std::string base, int first_channel);
  ~SetReader();
  SetReader(const SetReader&) = delete;
  SetReader& operator=(const SetReader&) = delete;

  const std::string& base() const { return base_; }
  MemberFile& member(int i) { return members_[static_cast<std::size_t>(i)]; }
  const MemberFile& member(int i) const { return members_[static_cast<std::size_t>(i)]; }
  const std::array<MemberFile, 6>& members() const { return members_; }

  // Reads whole record k of member i into *record (its record length). False when it
  // cannot be read; member(i).open_error then says why and the member is unreadable.
  bool read(int i, std::uint64_t k, std::string* record);
  // Reads n bytes at offset of member i (within its size), as a run of records.
  bool read_bytes(int i, std::uint64_t offset, char* destination, std::size_t n);

  // The application run (read off ".b01" the first time it is asked for).
  const ApplicationRun& application_run();
  // The run, as a walk through all of it found it.
  void remember_application_run(const ApplicationRun& run) { run_ = run; }
  // Commands of kind 25 or 26 per application number (read off ".b02" once).
  int commands_of_application(int number);

 private:
  friend void for_each_application(SetReader& set,
                                   const std::function<bool(const ApplicationRecord&)>& visit);

  std::string base_;
  std::array<MemberFile, 6> members_;
  std::optional<ApplicationRun> run_;
  std::vector<int> commands_per_number_;
  bool counted_ = false;
};

// The items in the order kitprune reads them; each callback may return false to stop.
// The views are valid during the call only. A record that cannot be read ends the walk
// (open_error says why).
void for_each_application(SetReader& set,
                          const std::function<bool(const ApplicationRecord&)>& visit);
void for_each_command(SetReader& set, const std::function<bool(const CommandRecord&)>& visit);
void for_each_menu(SetReader& set, const std::function<bool(const MenuRecord&)>& visit);
void for_each_entry(SetReader& set, const std::function<bool(const EntryRecord&)>& visit);
// Records outside all that, in file order and then record order: records of ".b01" outside
// the application run, records behind the record count, a last record cut short.
void for_each_stray(SetReader& set, const std::function<bool(const StrayRecord&)>& visit);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_READING_SET_READER_H_
