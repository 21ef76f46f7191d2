#include "expressions/ambiguity.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "console/console.h"
#include "expressions/index_file.h"
#include "records/fields.h"
#include "records/record_file.h"

namespace kitprune {
namespace {

// Columns 97-112 of a command record.
constexpr int kBindingGroupStart = 97;
constexpr int kBindingGroupEnd = 112;

// Column 16 of the name field is the variant character, never part of the name.
constexpr int kNameLength = kNameFieldLength - 1;

struct ComparedEntry {
  IndexEntry entry;
  unsigned char variant = ' ';
  int length = 0;  // significant length of columns 1-15
};

ComparedEntry compared_entry(int index, int k) {
  ComparedEntry compared{read_index_entry(index, k)};
  compared.variant = compared.entry.name.at(kNameFieldLength);
  compared.length = significant_length(compared.entry.name.view().substr(0, kNameLength));
  return compared;
}

FixedText binding_group(int commands, int k) {
  FixedText record(kBindingGroupEnd);
  read_record(commands, k, record, OnFailure::error_stop);
  return FixedText(record.view().substr(kBindingGroupStart - 1), kNameFieldLength);
}

bool ambiguous(const ComparedEntry& previous, const ComparedEntry& current, int commands) {
  // m is 0 only for a first entry without any significant character: then it matches.
  const int m = std::min(previous.length, current.length);
  if (previous.entry.name.view().substr(0, m) != current.entry.name.view().substr(0, m)) {
    return false;
  }
  // Variants of one command share their binding group; only then does the .b02 file count.
  if (previous.entry.kind == kCommandEntry && current.entry.kind == kCommandEntry &&
      previous.variant != current.variant) {
    const FixedText previous_group = binding_group(commands, previous.entry.source);
    if (binding_group(commands, current.entry.source) == previous_group) return false;
  }
  return true;
}

void show_labelled_name(std::string_view name, int kind) {
  if (kind == kCommandEntry) {
    show_message(kCommandLabel, name);
  } else if (kind == kMenuEntry) {
    show_message(kMenuLabel, name);
  } else {
    static constexpr Layout layout("(A16, \"( outdat = \", I2, \" )\")");
    FixedText text(31);
    encode_fields(layout, {name, kind}, text);
    show_message(kTextAlone, text.view());
  }
}

}  // namespace

void check_ambiguous_expressions(int index, int commands) {
  const int n = read_record_count(index);
  if (n <= 2) return;
  AmbiguityReport report;
  // The first entry is kept even when short, so it can match a longer name after it.
  ComparedEntry previous = compared_entry(index, 2);
  if (previous.length < kShortNameLength) {
    report.pair(previous.entry.name.view(), 0, previous.entry.name.view(), previous.entry.kind);
  }
  for (int k = 3; k <= n; ++k) {
    ComparedEntry current = compared_entry(index, k);
    if (current.length < kShortNameLength) {
      // Skipped: the entry after it is compared with the one before it.
      report.pair(current.entry.name.view(), 0, current.entry.name.view(), current.entry.kind);
      continue;
    }
    if (ambiguous(previous, current, commands)) {
      report.pair(previous.entry.name.view(), previous.entry.kind, current.entry.name.view(),
                  current.entry.kind);
    }
    previous = std::move(current);
  }
}

void AmbiguityReport::pair(std::string_view first_name, int first_kind,
                           std::string_view second_name, int second_kind) {
  // Short names are not reported in this system.
  if (first_kind == 0) return;
  if (!heading_shown_) {
    show_fixed_message(kAmbiguousExpressions);
    heading_shown_ = true;
  }
  show_labelled_name(first_name, first_kind);
  show_labelled_name(second_name, second_kind);
}

}  // namespace kitprune
