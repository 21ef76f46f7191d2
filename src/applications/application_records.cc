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

// What the search makes of one record of the application run.
class RecordLook {
 public:
  enum class Is { other, match, end };  // end: no marker, the application run ends

  RecordLook(std::string_view marker, std::string_view requested_name, std::size_t length)
      : marker_(marker), wanted_(requested_name, kApplicationNameLength), length_(length) {
    left_justify(wanted_);
  }

  Is at(const char* record, int* number) {
    static constexpr Layout kApplicationFields("(I4, A20, A56)");
    // The columns a record is looked at in: the marker, then the name field.
    constexpr std::size_t kNameColumn = 6;
    if (!texts_equal(std::string_view(record, std::min<std::size_t>(2, length_)), marker_)) {
      return Is::end;
    }
    if (length_ >= kNameColumn + kApplicationNameLength &&
        !name_field_matches(record + kNameColumn, wanted_.view())) {
      return Is::other;
    }
    text_.fill_blanks();
    if (length_ > 2) text_.assign(std::string_view(record + 2, length_ - 2));
    // A number field that does not decode only hides this record from the search.
    if (decode_fields(kApplicationFields, text_.view(), {number, &name_, &further_},
                      OnFailure::give_status) != kDone) {
      return Is::other;
    }
    left_justify(name_);
    return name_ == wanted_ ? Is::match : Is::other;
  }

 private:
  std::string_view marker_;
  FixedText wanted_;
  std::size_t length_;
  FixedText text_{kApplicationTextLength};
  FixedText name_{kApplicationNameLength};
  FixedText further_{kApplicationTextLength - 4 - kApplicationNameLength};
};

// Looks at the records behind a removed one as they are copied (watch_copies): the first that
// the search for the name would find, so that the search need not read them again.
class MatchWatch {
 public:
  MatchWatch(std::string_view marker, std::string_view name, std::size_t length, int first)
      : look_(marker, name, length), length_(length), record_(first) {}

  void see(std::string_view bytes) {
    std::size_t at = 0;
    if (!carry_.empty() && !done_) {
      // A record that began in the piece before.
      const std::size_t need = length_ - carry_.size();
      if (bytes.size() < need) {
        carry_.append(bytes);
        return;
      }
      carry_.append(bytes.substr(0, need));
      look(carry_.data());
      carry_.clear();
      at = need;
    }
    for (; !done_ && at + length_ <= bytes.size(); at += length_) look(bytes.data() + at);
    if (!done_) carry_.assign(bytes.substr(at));
  }
  int found() const { return found_; }
  int number() const { return number_; }

 private:
  void look(const char* record) {
    int number = 0;
    switch (look_.at(record, &number)) {
      case RecordLook::Is::end:
        done_ = true;
        return;
      case RecordLook::Is::other:
        ++record_;
        return;
      case RecordLook::Is::match:
        found_ = record_;
        number_ = number;
        done_ = true;
        return;
    }
  }

  RecordLook look_;
  std::size_t length_;
  int record_;
  std::string carry_;
  bool done_ = false;
  int found_ = 0;
  int number_ = 0;
};

// The watcher of the copies into one channel, set for one copy; let go on every way out.
class Watched {
 public:
  Watched(int target, MatchWatch& watch) : target_(target) {
    watch_copies(target, [&watch](std::string_view bytes, std::uint64_t) { watch.see(bytes); });
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() { watch_copies(target_, nullptr); }

 private:
  int target_;
};

}  // namespace

int find_application_record(int channel, std::string_view marker, std::string_view requested_name,
                            int* application_number, int from_record) {
  *application_number = 0;
  const int first = find_first_marked(marker, channel);
  if (first == 0) return -1;
  const std::size_t length = static_cast<std::size_t>(record_length_of(channel));
  RecordLook look(marker, requested_name, length);
  // Large reads of whole records; only a record whose name matches has its number decoded.
  for (int r = std::max(first, from_record);;) {
    std::string_view run;
    if (read_record_run(channel, r, &run) != kDone || run.empty()) return 0;
    for (std::size_t at = 0; at < run.size(); at += length, ++r) {
      int number = 0;
      switch (look.at(run.data() + at, &number)) {
        case RecordLook::Is::end:
          return 0;  // the application run ends at the first record without the marker
        case RecordLook::Is::other:
          continue;
        case RecordLook::Is::match:
          // The first match wins; one whose number reads as 0 names no application.
          *application_number = number;
          return r;
      }
    }
  }
}

bool find_record_to_remove(int scratch, std::string_view marker, std::string_view requested_name,
                           int* application_number, int* status, int* matching_record) {
  *status = 1;
  *matching_record = find_application_record(scratch, marker, requested_name, application_number);
  if (*matching_record < 0) return false;
  // A match whose number reads as 0 names no application and blocks later matches.
  if (*application_number == 0) {
    *status = 2;
    return false;
  }
  return true;
}

void remove_found_record(int scratch, int temporary, std::string_view marker,
                         std::string_view requested_name, int matching_record, int* status,
                         RemovalFinding* finding) {
  if (finding != nullptr) *finding = RemovalFinding();
  // The records before the removed one and those behind it, each run moved as a whole.
  if (copy_records(scratch, 1, temporary, 1, matching_record - 1) != 0) return;
  MatchWatch watch(marker, requested_name, static_cast<std::size_t>(record_length_of(scratch)),
                   matching_record);
  bool watched = false;
  {
    const Watched watching(temporary, watch);
    if (copy_records(scratch, matching_record + 1, temporary, matching_record, -1) != 0) return;
    watched = copy_watched(temporary);
  }

  if (!replace_scratch_copy(scratch, temporary, kB01Length)) return;
  *status = 0;
  if (finding != nullptr) {
    *finding = {matching_record, watched, watch.found(), watch.number()};
  }
}

void remove_application_record(int scratch, int temporary, std::string_view marker,
                               std::string_view requested_name, int* application_number,
                               int* status, RemovalFinding* finding) {
  if (finding != nullptr) *finding = RemovalFinding();
  int matching_record = 0;
  if (!find_record_to_remove(scratch, marker, requested_name, application_number, status,
                             &matching_record)) {
    return;
  }
  if (!create_scratch_file(temporary, kB01Length)) return;
  remove_found_record(scratch, temporary, marker, requested_name, matching_record, status, finding);
}

}  // namespace kitprune
