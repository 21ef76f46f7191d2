// The pieces that the walks of kitset check (check/set_check.cc) and its notes
// (check/set_check_notes.cc) share: how a finding names its file and record, and the record
// count that kitprune's rebuild of the index reads.
#ifndef KITPRUNE_TOOLS_CHECK_CHECK_PIECES_H_
#define KITPRUNE_TOOLS_CHECK_CHECK_PIECES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "check/set_check.h"
#include "reading/set_reader.h"

namespace kitprune::kitset::checking {

// "FILE: record N: ", the start of a finding's line about one record.
std::string at_record(const MemberFile& m, std::uint64_t record);
// The name field as one quoted text, variant character included.
std::string name_text(std::string_view name_field);
// A finding of the kind about record `record` (0: none) of m (null: no file).
Finding finding(std::string kind, const MemberFile* m, std::uint64_t record, std::string text);
// 0 when that read would stop the run. It reads the count from the first 16 bytes of record
// 1 and columns 1-16 (the name field) of each record it counts, so a record cut short still
// reads when it holds those 16 bytes. A count below 1 counts no record.
int usable_count(const MemberFile& m);

}  // namespace kitprune::kitset::checking

#endif  // KITPRUNE_TOOLS_CHECK_CHECK_PIECES_H_
