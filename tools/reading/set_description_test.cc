#include "reading/set_description.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/case_names.h"

namespace kitprune::kitset {
namespace {

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// `text` blank-padded to a record of `length` bytes.
std::string rec(const std::string& text, std::size_t length) {
  return text + blanks(length - text.size());
}

// A header record of `length` bytes whose columns 1-4 hold `count`.
std::string header(const std::string& count, std::size_t length) { return rec(count, length); }

SetFiles built(const std::string& description) {
  SetFiles files;
  std::string error;
  EXPECT_TRUE(build_set_files(description, &files, &error)) << error;
  return files;
}

struct FileCase {
  const char* title;
  std::string description;
  const char* extension;
  std::string bytes;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.title; }

class FileBytesTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileBytesTest, GivesExactBytes) {
  const FileCase& c = GetParam();
  const SetFiles files = built(c.description);
  EXPECT_TRUE(files.file(c.extension).written);
  EXPECT_EQ(files.file(c.extension).bytes, c.bytes);
}

// Column rulers for the records below: a command record is the name field (1-16), 80
// columns of text (17-96), the binding group (97-112) and 137 columns of rest (113-249).
const std::string kNoText = blanks(80);
const std::string kNoRest = blanks(137);

INSTANTIATE_TEST_SUITE_P(
    Records, FileBytesTest,
    ::testing::Values(
        FileCase{"application", "app 7 EDITOR  Text editor for the console", "b01",
                 rec("#1   7" + rec("EDITOR", 20) + "Text editor for the console", 82)},
        FileCase{"application with quoted blank number and text",
                 "app \"    \" \"MY APP\" \"  indented\"  ", "b01",
                 rec("#1    " + rec("MY APP", 20) + "  indented", 82)},
        FileCase{"negative and largest numbers", "app -999 A\napp 9999 B", "b01",
                 rec("#1-999A", 82) + rec("#19999B", 82)},
        FileCase{"applications and other records keep their order",
                 "raw b01 \"some other record\"\napp 12 MAILER\nb01 trailer", "b01",
                 rec("some other record", 82) + rec("#1  12MAILER", 82) + rec("trailer", 82)},
        FileCase{"command", "cmd EDIT 25 7", "b02",
                 header("   2", 249) + "EDIT" + blanks(12) + kNoText + "  25" + blanks(4) + "   7" +
                     blanks(4) + kNoRest},
        FileCase{"command without application number", "cmd HELP 1", "b02",
                 header("   2", 249) + "HELP" + blanks(12) + kNoText + "   1" + blanks(4) + "   0" +
                     blanks(4) + kNoRest},
        FileCase{"command with variant, binding group and rest",
                 "cmd \"ED IT\"/x 25 7 binding=ABCD rest=\"tail end\"", "b02",
                 header("   2", 249) + "ED IT" + blanks(10) + "x" + kNoText + rec("ABCD", 16) +
                     rec("tail end", 137)},
        FileCase{"command with text and quoted fields",
                 "cmd LIST/\"\\x80\" \" 1a \" \"    \" text=\"show all\"", "b02",
                 header("   2", 249) + "LIST" + blanks(11) + "\x80" + rec("show all", 80) + " 1a " +
                     blanks(4) + blanks(4) + blanks(4) + kNoRest},
        FileCase{"a slash or equals sign in quotes separates nothing",
                 "cmd \"A/B\"/v 1 text=\"x=y\"", "b02",
                 header("   2", 249) + "A/B" + blanks(12) + "v" + rec("x=y", 80) + "   1" +
                     blanks(4) + "   0" + blanks(4) + kNoRest},
        FileCase{"menu", "menu FILES", "b03", header("   2", 56) + rec("FILES", 56)},
        FileCase{"menu with variant and text", "menu PRINT/2  Printing menu", "b03",
                 header("   2", 56) + "PRINT" + blanks(10) + "2" + rec("Printing menu", 40)},
        FileCase{"records of the files nobody reads", "b04 alpha\nraw b04 beta\nb06 \"\"", "b04",
                 rec("alpha", 32) + rec("beta", 32)},
        FileCase{"trailing blanks and tabs are dropped", "b06 \"1234567890123456\" \t \nb06 x\t",
                 "b06", "1234567890123456" + rec("x", 16)},
        FileCase{"escapes give any byte", "b06 \"\\x00\\x01\\xfF\\\"\\\\\" x", "b06",
                 rec(std::string("\x00\x01\xff\"\\ x", 7), 16)},
        FileCase{"count override", "count b02 9\ncmd A 1", "b02",
                 header("   9", 249) + rec("A", 96) + "   1" + blanks(4) + "   0" + blanks(141)},
        FileCase{"quoted count override", "count b03 \"x\"", "b03", header("x", 56)},
        FileCase{"header override keeps the computed count out", "header b03 \"   7\"menus  ",
                 "b03", header("   7menus", 56)},
        FileCase{"header and count override together", "header b03 \"   7\"menus\ncount b03 2",
                 "b03", header("   2menus", 56)},
        FileCase{"cut drops the end of the file", "app 1 A\ncut b01 10", "b01",
                 rec("#1   1A", 82).substr(0, 72)},
        FileCase{"cut of the whole header", "cut b05 24", "b05", ""},
        FileCase{"comments, blank lines and CR LF", "# a comment\r\n\r\n  #1 also\r\nb06 x\r\n",
                 "b06", rec("x", 16)},
        FileCase{"explicit index entries replace the generated index",
                 "cmd ZED 1\nentry ABC/v 8 12\nentry \"\" \"    \" -1", "b05",
                 header("   3", 24) + "ABC" + blanks(12) + "v" + "   8" + "  12" + blanks(16) +
                     blanks(4) + "  -1"},
        FileCase{"raw index records replace the generated index", "cmd ZED 1\nb05 whatever", "b05",
                 header("   2", 24) + rec("whatever", 24)}),
    kitprune::testing::NameByTitle());

TEST(BuildSetFilesTest, EmptyDescriptionGivesHeadersAndEmptyFiles) {
  const SetFiles files = built("");
  const std::vector<std::string> expected = {"", header("   1", 249), header("   1", 56),
                                             "", header("   1", 24),  ""};
  for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
    SCOPED_TRACE(kSetExtensions[i]);
    EXPECT_TRUE(files.files[i].written);
    EXPECT_EQ(files.files[i].bytes, expected[i]);
  }
}

TEST(BuildSetFilesTest, MissingFileIsNotWrittenAndTheOthersAre) {
  const SetFiles files = built("missing b04\nmissing b01");
  for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
    EXPECT_EQ(files.files[i].written, i != 0 && i != 3) << kSetExtensions[i];
  }
}

// The index names every command (kind 1) and menu (kind 8) with its record number in its
// own file, ordered by the name field's bytes: the blank after AB sorts before C, a
// variant character decides between equal names, lower case and bytes above 127 come
// after upper case, and equal name fields keep commands before menus.
TEST(BuildSetFilesTest, GeneratedIndexIsSortedByNameFieldAsUnsignedBytes) {
  const SetFiles files = built(
      "cmd abc 1\n"
      "cmd ABC/2 3\n"
      "cmd \"\\xE9T\" 25 4\n"
      "raw b02 ABC\n"
      "cmd AB 1\n"
      "menu ABC\n"
      "menu ZZ\n"
      "cmd ABC/1 1\n");
  const auto entry = [](const std::string& name_field, const char* kind, const char* source) {
    return rec(name_field, 16) + kind + source;
  };
  EXPECT_EQ(files.file("b05").bytes,
            header("   9", 24) + entry("AB", "   1", "   6") + entry("ABC", "   1", "   5") +
                entry("ABC", "   8", "   2") + entry("ABC            1", "   1", "   7") +
                entry("ABC            2", "   1", "   3") + entry("ZZ", "   8", "   3") +
                entry("abc", "   1", "   2") + entry("\xE9T", "   1", "   4"));
}

// Enough equal names that a sort which is not stable would mix them up.
TEST(BuildSetFilesTest, GeneratedIndexKeepsTheOrderOfEqualNames) {
  const auto right4 = [](int v) {
    const std::string digits = std::to_string(v);
    return blanks(4 - digits.size()) + digits;
  };
  std::string description;
  std::string commands;
  std::string menus;
  for (int record = 2; record < 22; ++record) {
    description = "cmd SAME 3\n" + description + "menu SAME\n";
    commands += rec("SAME", 16) + "   1" + right4(record);
    menus += rec("SAME", 16) + "   8" + right4(record);
  }
  EXPECT_EQ(built(description).file("b05").bytes, header("  41", 24) + commands + menus);
}

TEST(BuildSetFilesTest, GeneratedIndexOfASetWithoutCommandsHoldsTheMenus) {
  const SetFiles files = built("menu FILES\nmenu EDIT\ncount b02 5");
  EXPECT_EQ(files.file("b05").bytes,
            header("   3", 24) + rec("EDIT", 16) + "   8   3" + rec("FILES", 16) + "   8   2");
}

TEST(BuildSetFilesTest, ComputedCountThatDoesNotFitShowsAsterisks) {
  std::string description;
  for (int i = 0; i < 9999; ++i) description += "b03 x\n";
  const SetFiles files = built(description);
  EXPECT_EQ(files.file("b03").bytes.substr(0, 56), header("****", 56));
  EXPECT_EQ(files.file("b03").bytes.size(), 10000u * 56);
}

struct ErrorCase {
  std::string description;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.description);
}

class DescriptionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DescriptionErrorTest, NamesTheLineAndTheReason) {
  SetFiles files;
  std::string error;
  EXPECT_FALSE(build_set_files(GetParam().description, &files, &error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    BadLines, DescriptionErrorTest,
    ::testing::Values(
        ErrorCase{"app 7", "line 1: app needs a number and a name"},
        ErrorCase{"# fine\n\nfoo bar",
                  "line 3: unknown line \"foo\" (app, cmd, menu, entry, raw, b01..b06, header, "
                  "count, cut, missing)"},
        ErrorCase{"app 10000 BIG",
                  "line 1: application number \"10000\" does not fit in 4 columns"},
        ErrorCase{"app -1000 BIG",
                  "line 1: application number \"-1000\" does not fit in 4 columns"},
        ErrorCase{"app x7 X", "line 1: application number \"x7\" is not a number"},
        ErrorCase{"app \"12345\" X",
                  "line 1: application number \"12345\" is longer than 4 columns"},
        ErrorCase{"app 1 ABCDEFGHIJKLMNOPQRSTU",
                  "line 1: application name \"ABCDEFGHIJKLMNOPQRSTU\" is longer than its 20 "
                  "columns"},
        ErrorCase{"cmd ABCDEFGHIJKLMNOP 1",
                  "line 1: name \"ABCDEFGHIJKLMNOP\" is longer than 15 characters"},
        ErrorCase{"cmd AB/xy 1",
                  "line 1: the variant after \"/\" must be one character, not \"xy\""},
        ErrorCase{"menu AB/", "line 1: the variant after \"/\" must be one character, not \"\""},
        ErrorCase{"cmd AB", "line 1: cmd needs a name and a kind"},
        ErrorCase{"cmd AB 1 2 3", "line 1: cmd needs a kind and at most an application number"},
        ErrorCase{"cmd AB rest=x", "line 1: cmd needs a kind and at most an application number"},
        ErrorCase{"cmd AB 1 color=red",
                  "line 1: unknown cmd setting \"color\" (text=, binding=, rest=)"},
        ErrorCase{"cmd AB 1 rest=a rest=b", "line 1: rest= given twice"},
        ErrorCase{"cmd AB 1 x\"a=b\"=c",
                  "line 1: unknown cmd setting \"xa=b\" (text=, binding=, rest=)"},
        ErrorCase{"cmd AB 1 binding=12345678901234567",
                  "line 1: binding group \"12345678901234567\" is longer than its 16 columns"},
        ErrorCase{"raw b07 x", "line 1: \"b07\" is not a file of a set (b01 to b06)"},
        ErrorCase{"raw", "line 1: raw needs a file (b01 to b06) and a text"},
        ErrorCase{"b06 12345678901234567",
                  "line 1: record \"12345678901234567\" is longer than its 16 columns"},
        ErrorCase{"b01 \"abc", "line 1: quote not closed"},
        ErrorCase{"b01 \"\\q\"", "line 1: bad escape in quotes (use \\xNN, \\\" or \\\\)"},
        ErrorCase{"b01 \"\\x4\"", "line 1: bad escape in quotes (use \\xNN, \\\" or \\\\)"},
        ErrorCase{"menu M 12345678901234567890123456789012345678901",
                  "line 1: menu text \"12345678901234567890123456789012345678901\" is longer "
                  "than its 40 columns"},
        ErrorCase{"entry A 1", "line 1: entry needs a name, a kind and a record number"},
        ErrorCase{"count b01 3", "line 1: b01 has no header record"},
        ErrorCase{"header b06 x", "line 1: b06 has no header record"},
        ErrorCase{"count b02", "line 1: count needs a file and a number"},
        ErrorCase{"missing b02 now", "line 1: missing takes a file only"},
        ErrorCase{"count b02 1\ncmd A 1\ncount b02 2",
                  "line 3: count for b02 given twice (first on line 1)"},
        ErrorCase{"cut b01 -1", "line 1: cut needs a number of bytes, not \"-1\""},
        ErrorCase{"app 1 A\ncut b01 83\n", "line 2: cut b01 83: the file holds only 82 bytes"}));

// A sink that holds the files as the builder puts them, and fails a test where the records
// come otherwise than promised: each one behind the last (record 1 of a file with a header
// first and again at the end), every file ended once, after its records.
class OrderCheckingSink : public SetSink {
 public:
  void put(int member, std::size_t k, std::string_view record) override {
    SetFile& file = files.files[static_cast<std::size_t>(member)];
    EXPECT_FALSE(ended_[static_cast<std::size_t>(member)]) << "record after the end";
    ASSERT_EQ(record.size(), static_cast<std::size_t>(kSetRecordLengths[member]));
    const std::size_t at = (k - 1) * record.size();
    ASSERT_LE(at, file.bytes.size()) << "record " << k << " of b0" << member + 1 << " leaves a gap";
    EXPECT_TRUE(at == file.bytes.size() || k == 1) << "record " << k << " put again";
    file.bytes.replace(at, record.size(), record);
  }
  void end(int member, bool written, std::uint64_t size) override {
    SetFile& file = files.files[static_cast<std::size_t>(member)];
    EXPECT_FALSE(ended_[static_cast<std::size_t>(member)]) << "ended twice";
    ended_[static_cast<std::size_t>(member)] = true;
    EXPECT_LE(size, file.bytes.size());
    file.written = written;
    file.bytes.resize(static_cast<std::size_t>(size));
  }
  bool all_ended() const {
    return ended_ == std::array<bool, 6>{true, true, true, true, true, true};
  }

  SetFiles files;

 private:
  std::array<bool, 6> ended_{};
};

// Read a few bytes at a time, a description gives what it gives read whole: a line end, CR
// LF too, split between two pieces, and a last line without one, are the same lines; a bad
// line is named by the same number.
TEST(SetBuilderTest, PiecesGiveWhatTheWholeGives) {
  const std::vector<std::string> descriptions = {
      "app 7 EDITOR  Text editor\r\ncmd EDIT/X 25 7\r\nmenu MAIN Main menu\r\ncount b03 9",
      "cmd ZED 1\n\r\n# comment\nmenu ABC\ncmd ABC 1\ncut b05 10\nheader b02 \"  12\"x\n",
      "b04 x\nmissing b04\nentry A 1 2\ncmd B 1\nentry C 8 3\r",
      "app 1 A\r\n\r\n\r\nbogus\r\n",
      "app 1 A\ncut b01 83\n",
  };
  for (const std::string& description : descriptions) {
    SetFiles whole;
    std::string whole_error;
    const bool whole_ok = build_set_files(description, &whole, &whole_error);
    for (std::size_t piece : {1, 2, 3, 7}) {
      SCOPED_TRACE(::testing::PrintToString(description) + " in pieces of " +
                   std::to_string(piece));
      OrderCheckingSink sink;
      std::string error;
      bool ok = true;
      {
        SetBuilder builder(&sink);
        for (std::size_t at = 0; ok && at < description.size(); at += piece) {
          ok = builder.add(std::string_view(description).substr(at, piece), &error);
        }
        if (ok) ok = builder.finish(&error);
      }
      ASSERT_EQ(ok, whole_ok);
      if (!ok) {
        EXPECT_EQ(error, whole_error);
        continue;
      }
      EXPECT_TRUE(sink.all_ended());
      for (std::size_t i = 0; i < kSetExtensions.size(); ++i) {
        EXPECT_EQ(sink.files.files[i].written, whole.files[i].written) << kSetExtensions[i];
        EXPECT_EQ(sink.files.files[i].bytes, whole.files[i].bytes) << kSetExtensions[i];
      }
    }
  }
}

TEST(SetFilesTest, FileLooksUpByExtension) {
  SetFiles files;
  files.file("b03").bytes = "x";
  EXPECT_EQ(files.files[2].bytes, "x");
  EXPECT_THROW(files.file("b07"), std::out_of_range);
  EXPECT_EQ(set_member_index("b06"), 5);
  EXPECT_EQ(set_member_index("b6"), -1);
}

}  // namespace
}  // namespace kitprune::kitset
