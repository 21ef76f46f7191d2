// The applications layer (src/applications): the application and command records. It may
// use the record layer, the console and the base; not the transaction or the expressions.
//
// The application records of the ".b01" file: listing them, finding one by name and
// removing its record from the scratch copy.
#ifndef KITPRUNE_APPLICATIONS_APPLICATION_RECORDS_H_
#define KITPRUNE_APPLICATIONS_APPLICATION_RECORDS_H_

#include <string_view>

#include "base/text.h"

namespace kitprune {

// The marker in columns 1-2 of every application record.
inline constexpr std::string_view kApplicationMarker = "#1";
// Columns 3-82 of an application record: number, name and further text.
inline constexpr int kApplicationTextLength = 80;
// The requested name and the name field are compared on this many characters.
inline constexpr int kApplicationNameLength = 20;
// The longest text that left_justify is meant for.
inline constexpr int kLeftJustifyLimit = 1024;

// Shows columns 3-82 of each record of the application run (the unbroken run of records
// starting with the marker, from the first such record on) as one console line each.
// Returns 0 when a line was shown, 2 when there was none.
int list_applications(int channel, std::string_view marker);

// Removes the first record of the application run whose name, cut to 20 characters and
// left-justified, equals requested_name treated the same way, rewriting the scratch copy
// through a temporary copy created on channel `temporary`. application_number is 0 unless
// the record was removed. status: 0 removed; 2 no such name or its number is 0 (nothing
// changed); 1 no application record at all, or a scratch file could not be created or read.
// finding, where given: what the removal saw (all 0 where nothing went).
struct RemovalFinding {
  int record = 0;  // the number the removed record had
  // Whether the copy of the records behind it was watched whole (records/record_file.h,
  // watch_copies); then `next` is the first record of the new file that the search for the
  // name would find (0: none), with its number.
  bool next_known = false;
  int next = 0;
  int next_number = 0;
};
void remove_application_record(int scratch, int temporary, std::string_view marker,
                               std::string_view requested_name, int* application_number,
                               int* status, RemovalFinding* finding = nullptr);
// The same in two halves, for a caller that makes the temporary copy itself (a run's last
// removal writes it into the new output set): find_record_to_remove gives the record to
// remove (*matching_record), or false where there is none (*status says why, as above);
// remove_found_record then fills the temporary copy, open and empty on `temporary`, and
// makes it the scratch copy (*status 0, else 1 as above), and tells what it saw in *finding.
bool find_record_to_remove(int scratch, std::string_view marker, std::string_view requested_name,
                           int* application_number, int* status, int* matching_record);
void remove_found_record(int scratch, int temporary, std::string_view marker,
                         std::string_view requested_name, int matching_record, int* status,
                         RemovalFinding* finding = nullptr);

// The search of a removal: the number of the first record of the application run whose
// name, cut to 20 characters and left-justified, equals requested_name treated the same way
// and whose number field decodes (*application_number: that number, 0 when it reads as 0);
// 0 with *application_number 0 when no record matches; -1 when the file holds no record
// with the marker. Only a record whose name columns match has its number decoded. The
// search starts at record from_record where that is past the first marked record: the
// caller knows that none before it matches.
int find_application_record(int channel, std::string_view marker, std::string_view requested_name,
                            int* application_number, int from_record = 1);

// Number of the first record whose leading characters equal those of key (as many as the
// shorter of the key and the record length); 0 when none does or a read fails.
// REQUIRES: key is not empty.
int find_first_marked(std::string_view key, int channel);

// Reads record *record_number whole. When it exists, *record_number moves on by one, and
// when its columns 1-2 equal marker, text receives columns 3 onward and the answer is true.
// text is blank in every other case.
bool read_next_marked(FixedText& text, int channel, int* record_number, std::string_view marker);

// Shifts the text left past its leading blanks (code 32 only), padding with blanks.
// Meant for texts of at most kLeftJustifyLimit characters (20-character names here).
void left_justify(FixedText& text);

}  // namespace kitprune

#endif  // KITPRUNE_APPLICATIONS_APPLICATION_RECORDS_H_
