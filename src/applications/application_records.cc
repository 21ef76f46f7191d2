#include "applications/application_records.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "console/console.h"
#include "records/fields.h"
#include "records/record_file.h"

namespace kitprune {

int find_first_marked(std::string_view key, int channel) {
  const int n = std::min(static_cast<int>(key.size()), record_length_of(channel));
  // Only the leading n characters of each record are read.
  FixedText leading(static_cast<std::size_t>(n));
  for (int k = 1;; ++k) {
    if (read_record(channel, k, leading, OnFailure::status_at_end) != kDone) return 0;
    if (leading.view() == key.substr(0, static_cast<std::size_t>(n))) return k;
  }
}

bool read_next_marked(FixedText& text, int channel, int* record_number, std::string_view marker) {
  text.fill_blanks();
  if (*record_number <= 0) return false;
  // The whole record is read (a record cut short is no record), into the stack where it fits:
  // a search reads one record after another.
  const int length = record_length_of(channel);
  char on_stack[256];
  std::unique_ptr<char[]> on_heap;
  char* record = on_stack;
  if (length > static_cast<int>(sizeof on_stack)) {
    on_heap = std::make_unique<char[]>(static_cast<std::size_t>(length));
    record = on_heap.get();
  }
  if (read_record(channel, *record_number, record, length, OnFailure::status_at_end) != kDone)
    return false;
  ++*record_number;
  const std::string_view columns(record, static_cast<std::size_t>(length));
  if (!texts_equal(columns.substr(0, 2), marker)) return false;
  if (columns.size() > 2) text.assign(columns.substr(2));
  return true;
}

void left_justify(FixedText& text) {
  const std::size_t first = text.view().find_first_not_of(' ');
  if (first == std::string_view::npos || first == 0) return;
  // A copy first: assign must not read from the bytes it overwrites.
  const std::string shifted(text.view().substr(first));
  text.assign(shifted);
}

int list_applications(int channel, std::string_view marker) {
  int r = find_first_marked(marker, channel);
  FixedText text(kApplicationTextLength);
  int status = 2;
  while (read_next_marked(text, channel, &r, marker)) {
    show_message(kTextAlone, text.view());
    status = 0;
  }
  return status;
}

namespace {

// Whether the 20-character name field, left-justified, equals `wanted` (left-justified
// already): the field's characters from its first non-blank one on, then blanks.
bool name_field_matches(const char* field, std::string_view wanted) {
  const std::size_t width = wanted.size();
  std::size_t first = 0;
  while (first < width && field[first] == ' ') ++first;
  if (first == width) first = 0;  // an all-blank field stays as it is
  const std::size_t kept = width - first;
  if (std::memcmp(field + first, wanted.data(), kept) != 0) return false;
  return wanted.find_first_not_of(' ', kept) == std::string_view::npos;
}

}  // namespace

int find_application_record(int channel, std::string_view marker, std::string_view requested_name,
                            int* application_number, int from_record) {
  static const Layout kApplicationFields("(I4, A20, A56)");
  *application_number = 0;
  FixedText wanted(requested_name, kApplicationNameLength);
  left_justify(wanted);

  const int first = find_first_marked(marker, channel);
  if (first == 0) return -1;
  const std::size_t length = static_cast<std::size_t>(record_length_of(channel));
  // The columns a record is looked at in: the marker, then the name field.
  constexpr std::size_t kNameColumn = 6;
  const bool name_inside = length >= kNameColumn + kApplicationNameLength;
  FixedText text(kApplicationTextLength);
  FixedText name(kApplicationNameLength);
  FixedText further(kApplicationTextLength - 4 - kApplicationNameLength);
  // Large reads of whole records; only a record whose name matches has its number decoded.
  for (int r = std::max(first, from_record);;) {
    std::string_view run;
    if (read_record_run(channel, r, &run) != kDone || run.empty()) return 0;
    for (std::size_t at = 0; at < run.size(); at += length, ++r) {
      const char* record = run.data() + at;
      // The application run ends at the first record without the marker.
      if (!texts_equal(std::string_view(record, std::min<std::size_t>(2, length)), marker))
        return 0;
      if (name_inside && !name_field_matches(record + kNameColumn, wanted.view())) continue;
      text.fill_blanks();
      if (length > 2) text.assign(std::string_view(record + 2, length - 2));
      int number = 0;
      // A number field that does not decode only hides this record from the search.
      if (decode_fields(kApplicationFields, text.view(), {&number, &name, &further},
                        OnFailure::give_status) != kDone) {
        continue;
      }
      left_justify(name);
      if (name != wanted) continue;
      // The first match wins; one whose number reads as 0 names no application.
      *application_number = number;
      return r;
    }
  }
}

void remove_application_record(int scratch, int temporary, std::string_view marker,
                               std::string_view requested_name, int* application_number,
                               int* status, int* removed_record) {
  *status = 1;
  if (removed_record != nullptr) *removed_record = 0;
  const int matching_record =
      find_application_record(scratch, marker, requested_name, application_number);
  if (matching_record < 0) return;
  // A match whose number reads as 0 names no application and blocks later matches.
  if (*application_number == 0) {
    *status = 2;
    return;
  }

  if (!create_scratch_file(temporary, kB01Length)) return;
  // The records before the removed one and those behind it, each run moved as a whole.
  if (copy_records(scratch, 1, temporary, 1, matching_record - 1) != 0) return;
  if (copy_records(scratch, matching_record + 1, temporary, matching_record, -1) != 0) return;

  if (!replace_scratch_copy(scratch, temporary, kB01Length)) return;
  *status = 0;
  if (removed_record != nullptr) *removed_record = matching_record;
}

}  // namespace kitprune
