/*
 * Checks text-coded fields from the layout string to the decoded value: parsing of layouts,
 * encoding into a fixed text, decoding with a status, and the error stop when no status is wanted.
 * Most cases are tables run in a loop, with a trace that names the failing row. Variables start
 * with a marker value, so that a failed decode can be seen to leave them alone. Layouts are built
 * from string literals, which outlive them as the literal descriptors require.
 */
#include "records/fields.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/test_env.h"

namespace kitprune {
namespace {

using Kind = FieldDescriptor::Kind;
using testing::exit_status_of;

// Every suite runs under the test fixture so that an unexpected error stop fails the test
// instead of ending the test binary.
class FieldsEncode : public testing::RecordTest {};
class FieldsDecode : public testing::RecordTest {};
class FieldsErrorStop : public testing::RecordTest {};

// The target starts full of x, so a column that the encoding neither fills nor blanks shows up in
// the result.
std::string encoded(const Layout& layout, std::initializer_list<FieldValue> values,
                    std::size_t length) {
  FixedText target(std::string(length, 'x'), length);
  encode_fields(layout, values, target);
  return target.str();
}

TEST(FieldsLayout, ExpandsRepeatsAndKeepsLiterals) {
  // The repeat 2I4 becomes two separate descriptors, which makes three in all.
  const Layout entry("(A16, 2I4)");
  ASSERT_EQ(entry.fields().size(), 3u);
  EXPECT_EQ(entry.fields()[0].kind, Kind::text);
  EXPECT_EQ(entry.fields()[0].width, 16);
  for (int i : {1, 2}) {
    EXPECT_EQ(entry.fields()[i].kind, Kind::integer);
    EXPECT_EQ(entry.fields()[i].width, 4);
  }

  // The number before X is a width and not a repeat: 96X is one descriptor, so there are four here
  // and not one for each skipped column.
  const Layout command("(96X, I4, 4X, I4)");
  ASSERT_EQ(command.fields().size(), 4u);
  EXPECT_EQ(command.fields()[0].kind, Kind::skip);
  EXPECT_EQ(command.fields()[0].width, 96);
  EXPECT_EQ(command.fields()[2].kind, Kind::skip);
  EXPECT_EQ(command.fields()[2].width, 4);

  // Parentheses and blanks inside the quotes belong to the literal; only the closing quote ends
  // it. The A without a width gives whole_text, while A16 above gives text.
  const Layout label("(\"( outdat = \", I2, \" )\", A)");
  ASSERT_EQ(label.fields().size(), 4u);
  EXPECT_EQ(label.fields()[0].kind, Kind::literal);
  EXPECT_EQ(label.fields()[0].literal, "( outdat = ");
  EXPECT_EQ(label.fields()[2].literal, " )");
  EXPECT_EQ(label.fields()[3].kind, Kind::whole_text);
}

TEST(FieldsLayout, RejectsMalformedLayouts) {
  // Some of these fail later than they look: in "(I4,)" the comma calls for another descriptor and
  // the parenthesis is taken as an unknown one, and in "(2\"ab\")" the count leads to the
  // descriptor branch, where a quote is no valid letter.
  for (const char* layout_text : {"I4", "(I4", "(I4,)", "(I4 I4)", "(Q4)", "(I)", "(X)", "(0I4)",
                                  "(A0)", "(\"abc)", "(I4) x", "(2\"ab\")"}) {
    SCOPED_TRACE(layout_text);
    EXPECT_THROW(Layout{layout_text}, std::invalid_argument);
  }
}

TEST_F(FieldsEncode, IntegerInFourAndTwoColumns) {
  static const Layout i4("(I4)");
  static const Layout i2("(I2)");
  struct Case {
    const Layout* layout;
    int value;
    std::string text;
  };
  // A minus sign takes a column of its own, so -999 just fits I4 while -1000 needs five. A number
  // that does not fit fills its field with stars and is no error stop.
  const Case cases[] = {
      {&i4, 0, "   0"},       {&i4, 7, "   7"},    {&i4, 9999, "9999"},  {&i4, 10000, "****"},
      {&i4, -5, "  -5"},      {&i4, -999, "-999"}, {&i4, -1000, "****"}, {&i2, 5, " 5"},
      {&i2, 99, "99"},        {&i2, 100, "**"},    {&i2, -9, "-9"},      {&i2, -10, "**"},
      {&i4, INT_MIN, "****"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encoded(*c.layout, {c.value}, c.text.size()), c.text);
  }
}

TEST_F(FieldsEncode, ExtremeValuesInWideField) {
  static const Layout i12("(I12)");
  EXPECT_EQ(encoded(i12, {INT_MAX}, 12), "  2147483647");
  // The most negative value has no positive counterpart in an int, so this checks that its digits
  // are formed without overflow.
  EXPECT_EQ(encoded(i12, {INT_MIN}, 12), " -2147483648");
  static const Layout i11("(I11)");
  // Ten digits and the sign need exactly 11 columns; one fewer, as below, gives stars.
  EXPECT_EQ(encoded(i11, {INT_MIN}, 11), "-2147483648");
  EXPECT_EQ(encoded(Layout("(I10)"), {INT_MIN}, 10), "**********");
}

TEST_F(FieldsEncode, KindLabelWithLiterals) {
  static const Layout label("(\"( outdat = \", I2, \" )\")");
  // The literals take 11 and 2 columns and the number 2, which fills the 15 exactly. In the second
  // case two columns remain and must be blank.
  EXPECT_EQ(encoded(label, {3}, 15), "( outdat =  3 )");
  EXPECT_EQ(encoded(label, {42}, 17), "( outdat = 42 )  ");
}

TEST_F(FieldsEncode, IndexEntry) {
  static const Layout entry("(A16, 2I4)");
  EXPECT_EQ(encoded(entry, {"ABCDEFGHIJKLMNOP", 1, 12}, 24), "ABCDEFGHIJKLMNOP   1  12");
}

TEST_F(FieldsEncode, ColumnsAfterLastFieldAndSkippedColumnsAreBlank) {
  static const Layout count("(I4)");
  EXPECT_EQ(encoded(count, {6}, 16), "   6" + std::string(12, ' '));
  EXPECT_EQ(encoded(count, {6}, 249), "   6" + std::string(245, ' '));
  // The numbers stand in columns 1-2 and 6-7; the skipped columns 3-5 and the unused column 8 come
  // out blank.
  EXPECT_EQ(encoded(Layout("(I2, 3X, I2)"), {1, 2}, 8), " 1    2 ");
}

TEST_F(FieldsEncode, TextFieldsAlignRightOrCut) {
  // A5 right-aligns a shorter value, A2 keeps the first two characters, A takes the value whole.
  EXPECT_EQ(encoded(Layout("(A5, A2, A)"), {"ab", "xyz", "qq"}, 10), "   abxyqq ");
}

TEST_F(FieldsDecode, IntegerInFourColumns) {
  static const Layout i4("(I4)");
  struct Case {
    std::string field;
    int status;
    int value;  // the variable afterwards; it starts as 99 and a failure leaves it so
  };
  // Blanks are dropped and not read as zeros, so " 1 2" is 12 and an empty field is 0. A sign
  // needs a digit after it and may not follow one, hence status 7 for "  - " and "1-  ". A tab is
  // not a blank.
  const Case cases[] = {
      {"    ", 0, 0},  {"   7", 0, 7},  {"7   ", 0, 7},  {" 1 2", 0, 12},
      {"  -7", 0, -7}, {"+  3", 0, 3},  {"- 0 ", 0, 0},  {"  - ", 7, 99},
      {"12a ", 7, 99}, {"1,2 ", 7, 99}, {"1.0 ", 7, 99}, {"   +", 7, 99},
      {"1-  ", 7, 99}, {"--1 ", 7, 99}, {"+-1 ", 7, 99}, {"\t  1", 7, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.field + "\"");
    int value = 99;
    EXPECT_EQ(decode_fields(i4, c.field, {&value}, OnFailure::give_status), c.status);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(FieldsDecode, WideFieldBeyondThirtyTwoBitsIsStatus37) {
  static const Layout i12("(I12)");
  struct Case {
    std::string field;
    int status;
    int value;
  };
  // The limit is 2 to the 31st, which only a negative number may reach. In the last row the value
  // is too large after ten digits, but the scan goes on and finds the x, so the status is 7 and
  // not 37.
  const Case cases[] = {
      {"  2147483647", 0, INT_MAX},
      {" -2147483648", 0, INT_MIN},
      {"  2147483648", 37, 99},
      {" -2147483649", 37, 99},
      {"999999999999", 37, 99},
      {"+00000000001", 0, 1},
      // A character that is no part of a number is the worse fault.
      {"99999999999x", 7, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.field + "\"");
    int value = 99;
    EXPECT_EQ(decode_fields(i12, c.field, {&value}, OnFailure::give_status), c.status);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(FieldsDecode, ApplicationRecordFields) {
  static const Layout application("(I4, A20, A56)");
  // The mark in the last column of each text shows a field that begins or ends one column off. The
  // widths 4, 20 and 56 add up to the 80 columns of the source.
  const std::string name = "EDITOR" + std::string(13, ' ') + "!";
  const std::string further = "further text" + std::string(43, ' ') + "$";
  const std::string source = "   3" + name + further;
  ASSERT_EQ(source.size(), 80u);
  int number = 0;
  FixedText name_field(20), further_field(56);
  EXPECT_EQ(decode_fields(application, source, {&number, &name_field, &further_field},
                          OnFailure::give_status),
            0);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(name_field.str(), name);
  EXPECT_EQ(further_field.str(), further);
}

TEST_F(FieldsDecode, TextFieldWiderOrNarrowerThanVariable) {
  // A6 into 3 characters gives the field's last three; A2 into 4 is padded; A fills 2.
  FixedText a(3), b(4), c(2);
  // The plain A takes its width from its variable, here 2, so the three fields use up the ten
  // characters exactly.
  EXPECT_EQ(
      decode_fields(Layout("(A6, A2, A)"), "abcdefghij", {&a, &b, &c}, OnFailure::give_status), 0);
  EXPECT_EQ(a.str(), "def");
  EXPECT_EQ(b.str(), "gh  ");
  EXPECT_EQ(c.str(), "ij");
}

TEST_F(FieldsDecode, SkippedColumnsAreNeverLookedAt) {
  static const Layout command("(96X, I4, 4X, I4)");
  // The x in the skipped columns would give status 7 if they were read. Offsets 96 and 104 count
  // from 0, where the two I4 fields begin: 96 skipped, then 4 for the first number and 4 more
  // skipped.
  std::string source(249, 'x');
  source.replace(96, 4, "  25");
  source.replace(104, 4, "   7");
  int kind = 0;
  int application = 0;
  EXPECT_EQ(decode_fields(command, source, {&kind, &application}, OnFailure::give_status), 0);
  EXPECT_EQ(kind, 25);
  EXPECT_EQ(application, 7);
}

TEST_F(FieldsDecode, FailureLeavesFailingAndLaterVariablesUntouched) {
  static const Layout layout("(I4, A4, I4, I4)");
  struct Case {
    std::string source;
    int status;
  };
  // Both rows fail at the third field: the first has an x in it, the second ends after 8
  // characters while the field needs columns 9 to 12. The fourth number of the first row is valid,
  // yet must not be stored.
  const Case cases[] = {{"  12abcd  x5  34", 7}, {"  12abcd", 27}};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.source + "\"");
    int first = -1, third = -1, fourth = -1;
    FixedText text("old!", 4);
    EXPECT_EQ(
        decode_fields(layout, c.source, {&first, &text, &third, &fourth}, OnFailure::give_status),
        c.status);
    EXPECT_EQ(first, 12);
    EXPECT_EQ(text.str(), "abcd");
    EXPECT_EQ(third, -1);
    EXPECT_EQ(fourth, -1);
  }
  FixedText name("old!", 4);
  // A source shorter than the field is not taken in part: the length is checked before anything is
  // assigned.
  EXPECT_EQ(decode_fields(Layout("(A20)"), "short", {&name}, OnFailure::give_status), 27);
  EXPECT_EQ(name.str(), "old!");
}

TEST_F(FieldsErrorStop, DecodeWithoutStatus) {
  // A text from record 4 of a file open on channel 30, for the cases that name it.
  write_file("set.b02", std::string(4 * 16, ' '));
  // The channel only has to be open so that the reason can name its file. The texts decoded below
  // come from the table and are not read from the record.
  ASSERT_TRUE(open_record_file("set.b02", kPrincipalChannel, 16, Opening::existing));
  struct Case {
    const char* layout;
    std::string source;
    bool from_a_record;
    std::string line;
    std::string reason;  // on standard error
  };
  // In the third row the first I4 decodes and the second needs columns 5-8 of a 6-character text.
  // Rows without a place give a reason that names the columns alone.
  const Case cases[] = {
      {"(I4)", "  -x", false, "*ERR* IO-07 bad number field\r\n",
       "kitprune: bad number in columns 1-4\n"},
      {"(4X, I4)", "    12a ", true, "*ERR* IO-07 bad number field\r\n",
       "kitprune: set.b02: record 4: bad number in columns 5-8\n"},
      {"(I4, I4)", "   1  ", true, "*ERR* IO-27 field beyond end of text\r\n",
       "kitprune: set.b02: record 4: columns 5-8 beyond the 6 of the text\n"},
      {"(I12)", " 99999999999", false, "*ERR* IO-37 number too large\r\n",
       "kitprune: number too large in columns 1-12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    // Both consoles collect text across the rows, so they are emptied before each one.
    fs_.output.clear();
    fs_.error_output.clear();
    int first = 0, second = 0;
    const Layout layout(c.layout);
    const RecordPlace place = c.from_a_record ? RecordPlace{kPrincipalChannel, 4} : RecordPlace{};
    EXPECT_EQ(exit_status_of([&] {
                decode_fields(layout, c.source, {&first, &second}, OnFailure::error_stop, place);
              }),
              255);
    EXPECT_EQ(output(), c.line);
    EXPECT_EQ(fs_.error_output, c.reason);
    // The end of the process closed the channel.
    ASSERT_TRUE(open_record_file("set.b02", kPrincipalChannel, 16, Opening::existing));
  }
}

TEST_F(FieldsErrorStop, EncodeBeyondEndOfTarget) {
  static const Layout integers("(I4, I4)");
  static const Layout literal("(I4, \"abc\")");
  static const Layout whole("(I4, A)");
  // After the I4 two columns are left, and each second field needs more: 4 for the number, 3 for
  // the literal, and 3 for the A, whose width comes from its value.
  FixedText target(6);
  const std::function<void()> encodes[] = {
      [&] {
        encode_fields(integers, {1, 2}, target);
      },
      [&] { encode_fields(literal, {1}, target); },
      [&] {
        encode_fields(whole, {1, "abc"}, target);
      },
  };
  for (const auto& encode : encodes) {
    fs_.output.clear();
    EXPECT_EQ(exit_status_of(encode), 255);
    EXPECT_EQ(output(), "*ERR* IO-27 field beyond end of text\r\n");
  }
}

}  // namespace
}  // namespace kitprune
