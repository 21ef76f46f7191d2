// Records of the index's files, spelled out for tests.
#ifndef KITPRUNE_TESTS_SUPPORT_INDEX_TEST_RECORDS_H_
#define KITPRUNE_TESTS_SUPPORT_INDEX_TEST_RECORDS_H_

#include <cstdio>
#include <string>

#include "expressions/index_file.h"
#include "support/test_env.h"

namespace kitprune::testing {

// A header record: the count right-aligned in columns 1-4, then `rest`, blank-padded.
inline std::string count_record(int count, std::size_t length, const std::string& rest = "") {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%4d", count);
  return record(digits + rest, length);
}

// An index entry: the name field, the kind and the source record number.
inline std::string index_entry(const std::string& name, int kind, int source) {
  char numbers[16];
  std::snprintf(numbers, sizeof numbers, "%4d%4d", kind, source);
  return record(name, kNameFieldLength) + numbers;
}

}  // namespace kitprune::testing

#endif  // KITPRUNE_TESTS_SUPPORT_INDEX_TEST_RECORDS_H_
