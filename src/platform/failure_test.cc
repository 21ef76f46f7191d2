#include "platform/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kitprune {
namespace {

// Both lines a failure shows come from the one status: the message on standard output names
// the errno's text first, the reason on standard error the file first; words given instead
// of an errno value read the same on both, and no failure says nothing.
TEST(StatusTest, RendersTheMessageAndTheReason) {
  struct Case {
    const char* what;
    Status status;
    bool ok;
    const char* message;
    const char* reason;
    const char* said;
  };
  const Case cases[] = {
      {"an errno value with an action", Status(EIO, "writing", "out.b01"), false,
       "Input/output error: writing out.b01", "out.b01: Input/output error", "Input/output error"},
      {"an errno value alone", Status(ENOENT, "", "qv3.b03"), false,
       "No such file or directory: qv3.b03", "qv3.b03: No such file or directory",
       "No such file or directory"},
      {"words of a file", Status::in_words("cut short", "qv3.kitprune-prev"), false,
       "qv3.kitprune-prev: cut short", "qv3.kitprune-prev: cut short", "cut short"},
      {"words alone", Status::in_words("qv3.b01 is gone"), false, "qv3.b01 is gone",
       "qv3.b01 is gone", "qv3.b01 is gone"},
      {"words beside an errno value", Status(EPERM, "", "", "left as it is"), false,
       "left as it is", "left as it is", "left as it is"},
      {"no failure", Status(), true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status.ok(), c.ok);
    EXPECT_EQ(c.status.message(), c.message);
    EXPECT_EQ(c.status.reason(), c.reason);
    EXPECT_EQ(c.status.said(), c.said);
  }
  EXPECT_EQ(failed_on(EIO, "closing", "out.b02"), "Input/output error: closing out.b02");
  EXPECT_EQ(failed_on(EIO, "out.b02"), "Input/output error: out.b02");
}

}  // namespace
}  // namespace kitprune
