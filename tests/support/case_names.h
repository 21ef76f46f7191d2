// Names for the cases of a parameterised test, taken from each case's title.
#ifndef KITPRUNE_TESTS_SUPPORT_CASE_NAMES_H_
#define KITPRUNE_TESTS_SUPPORT_CASE_NAMES_H_

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kitprune::testing {

// A title as a test name: its letters and digits, the rest left out, since GoogleTest
// takes no other characters in a name ("a cut, at the end" -> "acutattheend").
inline std::string case_name(const char* title) {
  std::string name;
  for (const char* p = title; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  }
  return name;
}

// The last argument of INSTANTIATE_TEST_SUITE_P for cases that have a `title`.
struct NameByTitle {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return case_name(info.param.title);
  }
};

}  // namespace kitprune::testing

#endif  // KITPRUNE_TESTS_SUPPORT_CASE_NAMES_H_
