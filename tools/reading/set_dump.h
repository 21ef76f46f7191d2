// kitset dump: the set one item a line, or as one JSON object (the formats are in
// kitset.1), written as it is read, a record at a time.
#ifndef KITPRUNE_TOOLS_READING_SET_DUMP_H_
#define KITPRUNE_TOOLS_READING_SET_DUMP_H_

#include <functional>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "reading/set_reader.h"

namespace kitprune::kitset {

// Where output goes, a piece at a time (line ends included).
using Emit = std::function<void(std::string_view)>;

// The set's trouble before anything is shown: a file that is missing or cannot be read
// ("missing file qv3.b04"); empty when the set can be dumped.
std::string dump_trouble(const SetReader& set);

// Shows the set; a failure, in words, when a record cannot be read on the way (what was
// shown before it stays shown).
// REQUIRES: dump_trouble(set) is empty.
Status dump_set(SetReader& set, bool json, const Emit& emit);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_READING_SET_DUMP_H_
