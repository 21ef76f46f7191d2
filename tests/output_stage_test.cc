// The output binary files and the rebuilt expression index, seen from outside: the exact
// bytes of every file left in the run's directory, what the run shows and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace kitprune::testing {
namespace {

using Files = std::map<std::string, std::string>;

const std::string kHeading = "Ambiguous expressions:\r\n";
const std::string kAbortTail = "\a\r\nProgram aborted.\r\n1\r\n";
const std::string kTooMany = "Too many elements for dimensions of vectors\r\n";

std::string announcement(const std::string& principal, const std::string& output,
                         const std::string& application) {
  return "# kitprune V.1.0 #\r\nPrincipal binary files " + principal +
         ".b0#\r\nOutput binary files " + output + ".b0#\r\nWorking ...\r\nRemoving application " +
         application + "\r\n";
}

std::string i4(int n) {
  const std::string digits = std::to_string(n);
  return std::string(4 - digits.size(), ' ') + digits;
}

// Columns 1-16 of a command, menu or index record.
std::string field(std::string name, char variant = ' ') {
  name.resize(15, ' ');
  return name + variant;
}

struct Entry {
  std::string field;
  int kind;
  int source;
};

Entry command(const std::string& name, int source, char variant = ' ') {
  return {field(name, variant), 1, source};
}
Entry menu(const std::string& name, int source, char variant = ' ') {
  return {field(name, variant), 8, source};
}

// A ".b05" file: the record count with 20 blanks, then one 24-character record per entry.
std::string index_file(const std::vector<Entry>& entries) {
  std::string bytes = i4(static_cast<int>(entries.size()) + 1) + std::string(20, ' ');
  for (const Entry& e : entries) bytes += e.field + i4(e.kind) + i4(e.source);
  return bytes;
}

// The report line of one entry: the whole name field, then the label of its kind.
std::string report_line(const Entry& e) {
  return e.field + (e.kind == 1 ? "(comando)" : "(menu)") + "\r\n";
}

std::string report(const std::vector<std::pair<Entry, Entry>>& pairs) {
  std::string lines = pairs.empty() ? "" : kHeading;
  for (const auto& [first, second] : pairs) lines += report_line(first) + report_line(second);
  return lines;
}

// Compares two record files record by record, so that a large file's first difference is
// shown instead of the whole file.
void expect_same_records(const std::string& what, const std::string& actual,
                         const std::string& expected, std::size_t length) {
  EXPECT_EQ(actual.size(), expected.size()) << what << ": file length";
  const std::size_t n = std::min(actual.size(), expected.size());
  for (std::size_t at = 0; at < n; at += length) {
    if (actual.compare(at, length, expected, at, length) != 0) {
      ADD_FAILURE() << what << ": record " << at / length + 1 << " is \""
                    << actual.substr(at, length) << "\", expected \"" << expected.substr(at, length)
                    << "\"";
      return;
    }
  }
}

// The directory after the run holds exactly these files: no staging file, no scratch file.
void expect_files(const Outcome& outcome, const Files& expected) {
  for (const auto& [name, bytes] : expected) {
    const auto it = outcome.files.find(name);
    if (it == outcome.files.end()) {
      ADD_FAILURE() << "missing after the run: " << name;
      continue;
    }
    const std::size_t dot = name.rfind(".b0");
    const std::size_t length =
        dot != std::string::npos && name.size() == dot + 4
            ? std::vector<std::size_t>{82, 249, 56, 32, 24, 16}[name[dot + 3] - '1']
            : 1;
    expect_same_records(name, it->second, bytes, length);
  }
  for (const auto& [name, bytes] : outcome.files) {
    EXPECT_TRUE(expected.count(name) != 0) << "left after the run: " << name;
  }
}

// Runs the program through the shell after `setup`, with `held` (when given) open for
// reading in the shell, and so in another process, for the whole run.
void run_after(Invocation* invocation, const std::string& setup, const std::string& held,
               std::vector<std::string> words) {
  std::string script = setup.empty() ? "" : setup + " && ";
  script += held.empty() ? "exec \"$0\" \"$@\"" : "exec 3<" + held + " && \"$0\" \"$@\" 3<&-";
  invocation->program = "/bin/sh";
  invocation->words = {"-c", script, default_program()};
  invocation->words.insert(invocation->words.end(), words.begin(), words.end());
}

Files merged(Files a, const Files& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Applications 7 (EDITOR, owning the command ZAP in record 2) and 9 (MAILER, no commands).
const std::string kApplications =
    "app 7 EDITOR text editor\n"
    "app 9 MAILER mail\n"
    "cmd ZAP 25 7\n";
// The same after EDITOR is removed.
const std::string kApplicationsPruned = "app 9 MAILER mail\n";

// ---------------------------------------------------------------------------------------
// The rebuilt index and the report for small sets: qv3 out EDITOR removes ZAP, so every
// command that stays moves down one record and the entries name its new record.

struct IndexCase {
  const char* name;
  std::string kept;  // commands and menus that stay
  std::vector<Entry> index;
  std::string report;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class IndexRebuildTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexRebuildTest, WritesSortedIndexAndReportsAmbiguities) {
  const IndexCase& c = GetParam();
  Invocation invocation;
  invocation.words = {"qv3", "out", "EDITOR"};
  invocation.sets = {{"qv3", kApplications + c.kept}};
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.output, announcement("qv3", "out", "EDITOR") + c.report);
  EXPECT_EQ(outcome.status, 0);
  ASSERT_TRUE(outcome.files.count("out.b05") != 0);
  EXPECT_EQ(outcome.files.at("out.b05"), index_file(c.index));
}

const std::string kBindingOne = "binding=\"   3abcd   0wxyz\"";
const std::string kBindingTwo = "binding=\"   3abce   0wxyz\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexRebuildTest,
    ::testing::Values(
        IndexCase{"HeaderOnlyCommandsGiveMenusOnly",
                  "menu MAIN\nmenu FILES\n",
                  {menu("FILES", 3), menu("MAIN", 2)},
                  ""},
        IndexCase{"HeaderOnlyMenusGiveCommandsOnly",
                  "cmd SAVE 3\ncmd LOAD 3\n",
                  {command("LOAD", 3), command("SAVE", 2)},
                  ""},
        IndexCase{"BothHeaderOnlyGiveTheHeaderAlone", "", {}, ""},
        IndexCase{"SingleEntry", "menu MAIN\n", {menu("MAIN", 2)}, ""},
        IndexCase{"ThreeCommandsTwoMenusInNameOrder",
                  "cmd BETA 3\ncmd ALPHA 3\ncmd GAMMA 1\nmenu DELTA\nmenu CHI\n",
                  {command("ALPHA", 3), command("BETA", 2), menu("CHI", 3), menu("DELTA", 2),
                   command("GAMMA", 4)},
                  ""},
        IndexCase{"VariantCharacterOrdersEqualNames",
                  "cmd PRINT/b 3 " + kBindingOne + "\ncmd PRINT/a 3 " + kBindingOne + "\n",
                  {command("PRINT", 3, 'a'), command("PRINT", 2, 'b')},
                  ""},
        IndexCase{"CaseAndPrefixOrder",
                  "cmd abc 3\ncmd ABC 3\ncmd AB 3\nmenu Zed\n",
                  {command("AB", 4), command("ABC", 3), menu("Zed", 2), command("abc", 2)},
                  report({{command("AB", 4), command("ABC", 3)}})},
        // Two equal names: the sort swaps them, so the menu comes first.
        IndexCase{"CommandAndMenuOfEqualNames",
                  "cmd SAVE 3\nmenu SAVE\n",
                  {menu("SAVE", 2), command("SAVE", 2)},
                  report({{menu("SAVE", 2), command("SAVE", 2)}})},
        // Three equal names come out reversed; the middle one is shown twice.
        IndexCase{"ThreeEqualNamesReversed",
                  "cmd OPEN 3\ncmd OPEN 3\nmenu OPEN\n",
                  {menu("OPEN", 2), command("OPEN", 3), command("OPEN", 2)},
                  report({{menu("OPEN", 2), command("OPEN", 3)},
                          {command("OPEN", 3), command("OPEN", 2)}})},
        // Four equal names in records 2-5 come out from records 4, 5, 2, 3.
        IndexCase{"FourEqualNames",
                  "cmd LOAD 3\ncmd LOAD 3\nmenu LOAD\nmenu LOAD\n",
                  {menu("LOAD", 2), menu("LOAD", 3), command("LOAD", 2), command("LOAD", 3)},
                  report({{menu("LOAD", 2), menu("LOAD", 3)},
                          {menu("LOAD", 3), command("LOAD", 2)},
                          {command("LOAD", 2), command("LOAD", 3)}})},
        IndexCase{"OnlyNeighboursAreCompared",
                  "cmd ABCE 3\ncmd ABCD 3\ncmd ABC 3\n",
                  {command("ABC", 4), command("ABCD", 3), command("ABCE", 2)},
                  report({{command("ABC", 4), command("ABCD", 3)}})},
        // The binding groups are those of the output ".b02" records the entries name.
        IndexCase{"DifferentVariantsEqualBindingsNotReported",
                  "cmd OPEN/a 3 " + kBindingOne + "\ncmd OPEN/b 3 " + kBindingOne + "\n",
                  {command("OPEN", 2, 'a'), command("OPEN", 3, 'b')},
                  ""},
        IndexCase{"DifferentVariantsDifferentBindingsReported",
                  "cmd OPEN/a 3 " + kBindingOne + "\ncmd OPEN/b 3 " + kBindingTwo + "\n",
                  {command("OPEN", 2, 'a'), command("OPEN", 3, 'b')},
                  report({{command("OPEN", 2, 'a'), command("OPEN", 3, 'b')}})},
        IndexCase{"EqualVariantsEqualBindingsReported",
                  "cmd OPEN/a 3 " + kBindingOne + "\ncmd OPEN/a 3 " + kBindingOne + "\n",
                  {command("OPEN", 3, 'a'), command("OPEN", 2, 'a')},
                  report({{command("OPEN", 3, 'a'), command("OPEN", 2, 'a')}})},
        IndexCase{"MenuAndCommandWithDifferentVariantsReported",
                  "cmd OPEN/a 3 " + kBindingOne + "\nmenu OPEN/b\n",
                  {command("OPEN", 2, 'a'), menu("OPEN", 2, 'b')},
                  report({{command("OPEN", 2, 'a'), menu("OPEN", 2, 'b')}})},
        IndexCase{"ShortFirstEntryIsCompared",
                  "cmd ABX 3\ncmd AB 3\n",
                  {command("AB", 3), command("ABX", 2)},
                  report({{command("AB", 3), command("ABX", 2)}})},
        IndexCase{"BlankFirstEntryIsCompared",
                  "cmd \" \" 3\nmenu ABC\n",
                  {command("", 2), menu("ABC", 2)},
                  report({{command("", 2), menu("ABC", 2)}})},
        IndexCase{"BlankFirstEntryMeetsFirstEntryThatIsNotShort",
                  "cmd \" \" 3\ncmd AB 3\nmenu XYZ\n",
                  {command("", 2), command("AB", 3), menu("XYZ", 2)},
                  report({{command("", 2), menu("XYZ", 2)}})},
        IndexCase{"BlankFirstEntryWithEqualBindingNotReported",
                  "cmd \" \"/a 3 " + kBindingOne + "\ncmd XYZ/b 3 " + kBindingOne + "\n",
                  {command("", 2, 'a'), command("XYZ", 3, 'b')},
                  ""},
        // The variant character stands in column 16 of the line, before the label.
        IndexCase{"VariantShownInReportLine",
                  "cmd ABCD 3 " + kBindingTwo + "\ncmd ABC/x 3 " + kBindingOne + "\n",
                  {command("ABC", 3, 'x'), command("ABCD", 2)},
                  report({{command("ABC", 3, 'x'), command("ABCD", 2)}})},
        // Binding groups decide for every ambiguous pair of commands with differing
        // variants, not only for equal names.
        IndexCase{"PrefixPairWithEqualBindingsNotReported",
                  "cmd ABCD 3\ncmd ABC/x 3\n",
                  {command("ABC", 3, 'x'), command("ABCD", 2)},
                  ""},
        // A control character inside a name counts toward its length and sorts before the
        // blank; it is shown as it stands.
        IndexCase{"ControlCharacterInsideName",
                  "cmd ABC 3\nmenu \"ABC\\x01D\"\n",
                  {menu("ABC\001D", 2), command("ABC", 2)},
                  report({{menu("ABC\001D", 2), command("ABC", 2)}})},
        IndexCase{"ShortLaterEntryIsSkipped",
                  "cmd AAA 3\ncmd AB 3\ncmd ABX 3\n",
                  {command("AAA", 2), command("AB", 3), command("ABX", 4)},
                  ""},
        // A third character of code 127 is not significant: the name is short.
        IndexCase{"NameEndingInDelIsShort",
                  "cmd \"AB\\x7F\" 3\ncmd ABC 3\n",
                  {command("ABC", 3), command("AB\x7F", 2)},
                  ""},
        // Only records 2 to the record count of ".b03" are menus; the rest of its header
        // record is not read, and the index header is written anew.
        IndexCase{"MenusBehindTheRecordCountLeftOut",
                  "header b03 \"   3\"rest of the header\nmenu MAIN\nmenu FILES\nmenu EXTRA\n",
                  {menu("FILES", 3), menu("MAIN", 2)},
                  ""},
        // Characters compare as unsigned bytes: 0xC9 sorts after every ASCII letter.
        IndexCase{"HighBytesSortAfterLetters",
                  "cmd \"\\xC9T\\xC9\" 3\ncmd ZED 3\nmenu zed\n",
                  {command("ZED", 3), menu("zed", 2), command("\xC9T\xC9", 2)},
                  ""},
        IndexCase{"HighByteInsideNameShownUnchanged",
                  "cmd \"A\\x80CD\" 3\nmenu \"A\\x80C\"\n",
                  {menu("A\200C", 2), command("A\200CD", 2)},
                  report({{menu("A\200C", 2), command("A\200CD", 2)}})},
        IndexCase{
            "HeadingShownOnce",
            "cmd XYZW 3\nmenu ABCD\ncmd ABC 3\nmenu XYZ\n",
            {command("ABC", 3), menu("ABCD", 2), menu("XYZ", 3), command("XYZW", 2)},
            report({{command("ABC", 3), menu("ABCD", 2)}, {menu("XYZ", 3), command("XYZW", 2)}})}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The size limit of the sort: 2999 entries are sorted and checked, 3000 are refused.

struct LargeSet {
  std::string description;
  std::vector<Entry> sorted;  // its rebuilt index in name order
};

// `entries` distinct names K0000, K0001, ... and K0042Z (a prefix pair with K0042), in a
// scrambled order, two thirds of them commands and the rest menus.
LargeSet large_set(int entries) {
  std::vector<std::string> names;
  for (int i = 0; i + 1 < entries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "K%04d", i);
    names.push_back(name);
  }
  names.push_back("K0042Z");
  std::mt19937 random(20261222);
  std::shuffle(names.begin(), names.end(), random);
  LargeSet set{kApplications, {}};
  const std::size_t commands = names.size() * 2 / 3;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool is_command = i < commands;
    set.description += (is_command ? "cmd " + names[i] + " 3\n" : "menu " + names[i] + "\n");
    const int source = static_cast<int>(is_command ? i : i - commands) + 2;
    set.sorted.push_back(is_command ? command(names[i], source) : menu(names[i], source));
  }
  std::sort(set.sorted.begin(), set.sorted.end(),
            [](const Entry& a, const Entry& b) { return a.field < b.field; });
  return set;
}

TEST(IndexSizeTest, SortsAndChecksTwoThousandNineHundredNinetyNineEntries) {
  const LargeSet set = large_set(2999);
  Invocation invocation;
  invocation.words = {"qv3", "out", "EDITOR"};
  invocation.sets = {{"qv3", set.description}};
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  const auto prefix = std::find_if(set.sorted.begin(), set.sorted.end(),
                                   [](const Entry& e) { return e.field == field("K0042"); });
  ASSERT_NE(prefix, set.sorted.end());
  EXPECT_EQ(outcome.output, announcement("qv3", "out", "EDITOR") + report({{*prefix, prefix[1]}}));
  EXPECT_EQ(outcome.status, 0);
  ASSERT_TRUE(outcome.files.count("out.b05") != 0);
  expect_same_records("out.b05", outcome.files.at("out.b05"), index_file(set.sorted), 24);
}

// The index sort, step by step, on slots 2 to n: middle pivot, the left part continued
// at once and the right part kept on a stack. It fixes the order of equal names, which the
// report follows.
std::vector<Entry> sorted_step_by_step(const std::vector<Entry>& appended) {
  const int n = static_cast<int>(appended.size()) + 1;
  std::vector<Entry> slot(2, Entry{"", 0, 0});
  slot.insert(slot.end(), appended.begin(), appended.end());
  std::vector<std::pair<int, int>> pending = {{2, n}};
  while (!pending.empty()) {
    auto [l, r] = pending.back();
    pending.pop_back();
    do {
      int i = l;
      int j = r;
      const std::string pivot = slot[(l + r) / 2].field;
      do {
        while (slot[i].field < pivot) ++i;
        while (pivot < slot[j].field) --j;
        if (i <= j) std::swap(slot[i++], slot[j--]);
      } while (i <= j);
      if (i < r) pending.push_back({i, r});
      r = j;
    } while (l < r);
  }
  return std::vector<Entry>(slot.begin() + 2, slot.end());
}

// Many equal names among commands and menus: the entries stand exactly where the index
// sort puts them.
TEST(IndexOrderTest, EqualNamesStandWhereThePartitioningPutsThem) {
  const std::vector<std::string> pool = {"OPEN", "OPEN/x", "OPENER", "CLOSE", "\"\\xC9TAT\"", "AB"};
  std::mt19937 random(4242);
  std::string description = kApplications;
  std::vector<Entry> commands, menus;
  for (int i = 0; i < 300; ++i) {
    const std::string& word = pool[random() % pool.size()];
    const bool is_command = random() % 3 != 0;
    std::string name = word;
    char variant = ' ';
    if (word.size() > 2 && word[word.size() - 2] == '/') {
      variant = word.back();
      name = word.substr(0, word.size() - 2);
    }
    if (word == pool[4]) name = "\xC9TAT";
    if (is_command) {
      description += "cmd " + word + " 3\n";
      commands.push_back(command(name, static_cast<int>(commands.size()) + 2, variant));
    } else {
      description += "menu " + word + "\n";
      menus.push_back(menu(name, static_cast<int>(menus.size()) + 2, variant));
    }
  }
  commands.insert(commands.end(), menus.begin(), menus.end());
  Invocation invocation;
  invocation.words = {"qv3", "out", "EDITOR"};
  invocation.sets = {{"qv3", description}};
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.output.rfind(announcement("qv3", "out", "EDITOR") + kHeading, 0), 0u);
  EXPECT_EQ(outcome.status, 0);
  ASSERT_TRUE(outcome.files.count("out.b05") != 0);
  expect_same_records("out.b05", outcome.files.at("out.b05"),
                      index_file(sorted_step_by_step(commands)), 24);
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> words;
  bool earlier_output = false;  // an output set "out" exists before the run
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class IndexRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

const std::string kEarlierOutput =
    "app 3 OLD earlier output\n"
    "cmd OLDCMD 3\n"
    "menu OLDMENU\n"
    "b04 old four\n"
    "b06 old six\n";

// Too large an index fails the output stage, which then leaves every file as it was.
TEST_P(IndexRefusalTest, ThreeThousandEntriesChangeNoFile) {
  const RefusalCase& c = GetParam();
  const LargeSet set = large_set(3000);
  Invocation invocation;
  invocation.words = c.words;
  invocation.sets = {{"qv3", set.description}};
  Files before = set_files("qv3", set.description);
  if (c.earlier_output) {
    invocation.sets.push_back({"out", kEarlierOutput});
    before = merged(before, set_files("out", kEarlierOutput));
  }
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  // The reason names the index file and its count.
  EXPECT_EQ(outcome.errors,
            "kitprune: " + c.words[1] + ".b05: 3000 entries, and the sort holds at most 2999\n");
  EXPECT_EQ(outcome.output, announcement("qv3", c.words[1], "EDITOR") + kTooMany + kAbortTail);
  EXPECT_EQ(outcome.status, 255);
  expect_files(outcome, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexRefusalTest,
    ::testing::Values(RefusalCase{"NewOutputSet", {"qv3", "out", "EDITOR"}},
                      RefusalCase{"EarlierOutputSet", {"qv3", "out", "EDITOR"}, true},
                      RefusalCase{"InPlace", {"qv3", "qv3", "EDITOR"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Where the output files come from.

const std::string kKept =
    "cmd SAVE 3\n"
    "cmd LOAD 3\n"
    "menu MAIN\n"
    "menu FILES\n"
    "b04 four one\n"
    "b04 four two\n"
    "b06 six one\n";
// The index of the kept commands and menus after EDITOR's removal.
const std::vector<Entry> kKeptIndex = {menu("FILES", 3), command("LOAD", 3), menu("MAIN", 2),
                                       command("SAVE", 2)};
// The same commands and menus while ZAP is still in record 2.
const std::vector<Entry> kUnprunedIndex = {menu("FILES", 3), command("LOAD", 4), menu("MAIN", 2),
                                           command("SAVE", 3), command("ZAP", 2)};
// A stale index that a copy would carry over and a rebuild replaces.
const std::string kStaleIndex =
    "entry STALE 1 2\n"
    "entry ZAP 1 9\n";

// The bytes of the set `base` after EDITOR was removed: ".b01" and ".b02" pruned, ".b03",
// ".b04" and ".b06" as in `principal`, ".b05" the given index.
Files pruned_set(const std::string& base, const std::string& principal_base, const Files& principal,
                 const std::vector<Entry>& index, const std::string& pruned_description) {
  const Files pruned = set_files(base, pruned_description);
  Files out;
  for (const char* ext : {"b01", "b02"}) out[base + "." + ext] = pruned.at(base + "." + ext);
  for (const char* ext : {"b03", "b04", "b06"}) {
    out[base + "." + ext] = principal.at(principal_base + "." + ext);
  }
  out[base + ".b05"] = index_file(index);
  return out;
}

struct SourceCase {
  const char* name;
  std::string principal;
  std::string application;
  std::string pruned;  // the principal description without the removed application
  std::vector<Entry> index;
  bool earlier_output = false;
  std::string output = "out";
  Files files = {};        // more files placed before the run
  std::string setup = {};  // a shell command run in the directory before the program
  std::vector<std::string> other_entries = {};  // what is not a regular file afterwards
  Files leftovers = {};                         // placed before the run, gone after it
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class DifferentBaseNamesTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(DifferentBaseNamesTest, CopiesAndRebuildsIntoTheOutputSet) {
  const SourceCase& c = GetParam();
  Invocation invocation;
  invocation.words = {"qv3", c.output, c.application};
  invocation.sets = {{"qv3", c.principal}};
  if (c.earlier_output) invocation.sets.push_back({c.output, kEarlierOutput});
  invocation.files = merged(c.files, c.leftovers);
  if (!c.setup.empty()) run_after(&invocation, c.setup, "", invocation.words);
  const Files principal = set_files("qv3", c.principal);
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.other_entries, c.other_entries);
  EXPECT_EQ(outcome.output, announcement("qv3", c.output, c.application));
  EXPECT_EQ(outcome.status, 0);
  expect_files(outcome, merged(merged(principal, c.files),
                               pruned_set(c.output, "qv3", principal, c.index, c.pruned)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DifferentBaseNamesTest,
    ::testing::Values(
        SourceCase{"CommandsRemoved", kApplications + kKept + kStaleIndex, "EDITOR",
                   kApplicationsPruned + kKept, kKeptIndex},
        SourceCase{"EarlierOutputSetReplaced", kApplications + kKept + kStaleIndex, "EDITOR",
                   kApplicationsPruned + kKept, kKeptIndex, true},
        // MAILER owns no command, yet the removal of its commands completed: the index is
        // rebuilt from the unchanged commands, not copied.
        SourceCase{"ApplicationWithoutCommands", kApplications + kKept + kStaleIndex, "MAILER",
                   "app 7 EDITOR text editor\ncmd ZAP 25 7\n" + kKept, kUnprunedIndex},
        // The principal index is not needed when it is rebuilt.
        SourceCase{"PrincipalIndexMissing", kApplications + kKept + "missing b05\n", "EDITOR",
                   kApplicationsPruned + kKept, kKeptIndex},
        SourceCase{"OutputInSubdirectory",
                   kApplications + kKept + kStaleIndex,
                   "EDITOR",
                   kApplicationsPruned + kKept,
                   kKeptIndex,
                   true,
                   "sub/out",
                   {{"sub/note", "the directory of the output set"}},
                   "",
                   {"sub"}},
        // Output files that are links to principal ones are replaced, not written through,
        // and the rest of the output set is still copied.
        SourceCase{"OutputB01LinkedToPrincipal",
                   kApplications + kKept + kStaleIndex,
                   "EDITOR",
                   kApplicationsPruned + kKept,
                   kKeptIndex,
                   false,
                   "out",
                   {},
                   "ln -s qv3.b01 out.b01"},
        SourceCase{"OutputB01HardLinkedToPrincipal",
                   kApplications + kKept + kStaleIndex,
                   "EDITOR",
                   kApplicationsPruned + kKept,
                   kKeptIndex,
                   false,
                   "out",
                   {},
                   "ln qv3.b01 out.b01"},
        // Files under the names the output is staged under, or its old contents kept under,
        // are what a run that died left: the next run on the set removes them.
        SourceCase{"LeftoversOfADeadRunRemoved",
                   kApplications + kKept + kStaleIndex,
                   "EDITOR",
                   kApplicationsPruned + kKept,
                   kKeptIndex,
                   true,
                   "out",
                   {{".out.b01.kitprune", "not a staging name"}, {".out.b07.kitprune-1", "nor"}},
                   {},
                   {},
                   {{".out.b01.kitprune-1", "left"},
                    {".qv3.b04.kitprune-2", "left"},
                    {".out.b05.kitprune-7", "left"},
                    {".out.b02.kitprune-3-old", "left"}}},
        SourceCase{"OutputB03LinkedToPrincipal",
                   kApplications + kKept + kStaleIndex,
                   "EDITOR",
                   kApplicationsPruned + kKept,
                   kKeptIndex,
                   false,
                   "out",
                   {},
                   "ln -s qv3.b03 out.b03"}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// Two applications removed one after the other at the prompt: the output holds what is left
// after both, and the index is built from the last ".b02" contents.
TEST(PromptedRemovalsTest, OutputFollowsEveryRemoval) {
  const std::string principal =
      kApplications + "cmd MAIL 26 9\n" + kKept + "cmd LETTER 26 9\n" + kStaleIndex;
  Invocation invocation;
  invocation.words = {"qv3", "out"};
  invocation.input = "EDITOR\nMAILER\n";
  invocation.sets = {{"qv3", principal}};
  const Files before = set_files("qv3", principal);
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  const std::string prompt = " Name of application you want remove (case sensitive):";
  const std::string editor = "   7EDITOR              text editor\r\n";
  const std::string mailer = "   9MAILER              mail\r\n";
  EXPECT_EQ(outcome.output,
            "# kitprune V.1.0 #\r\nPrincipal binary files qv3.b0#\r\nOutput binary files "
            "out.b0#\r\nWorking ...\r\n" +
                editor + mailer + prompt + mailer + prompt);
  EXPECT_EQ(outcome.status, 0);
  Files expected = before;
  const Files pruned = set_files("out", kKept);
  expected["out.b01"] = "";
  expected["out.b02"] = pruned.at("out.b02");
  for (const char* ext : {"b03", "b04", "b06"}) {
    expected[std::string("out.") + ext] = before.at(std::string("qv3.") + ext);
  }
  expected["out.b05"] = index_file(kKeptIndex);
  expect_files(outcome, expected);
}

// The output set is the principal set: ".b01" and ".b02" pruned, ".b05" rebuilt, the others
// not touched, however the base name is written.
struct InPlaceCase {
  const char* name;
  std::string principal_word;
  std::string output_word;
  std::string output_shown;     // the output base name as the announcement shows it
  std::string principal_extra;  // more description lines of qv3
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class InPlaceTest : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlaceTest, PrunesAndRebuildsWithoutCopying) {
  const InPlaceCase& c = GetParam();
  const std::string principal = kApplications + kKept + c.principal_extra;
  Invocation invocation;
  invocation.words = {c.principal_word, c.output_word, "EDITOR"};
  invocation.sets = {{"qv3", principal}};
  const Files before = set_files("qv3", principal);
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.output, announcement(c.principal_word, c.output_shown, "EDITOR"));
  EXPECT_EQ(outcome.status, 0);
  expect_files(outcome, pruned_set("qv3", "qv3", before, kKeptIndex, kApplicationsPruned + kKept));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InPlaceTest,
    ::testing::Values(InPlaceCase{"SameText", "qv3", "qv3", "qv3", kStaleIndex},
                      InPlaceCase{"OutputWithDotSlash", "qv3", "./qv3", "./qv3", kStaleIndex},
                      InPlaceCase{"PrincipalWithDotSlash", "./qv3", "qv3", "qv3", kStaleIndex},
                      InPlaceCase{"OutputWithExtension", "qv3", "qv3.b05", "qv3", kStaleIndex},
                      // A leading blank is not part of the file names.
                      InPlaceCase{"OutputWithLeadingBlank", "qv3", " qv3", " qv3", kStaleIndex},
                      // The old index is never read: a missing one is created.
                      InPlaceCase{"IndexMissing", "qv3", "qv3", "qv3", "missing b05\n"}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// A failed output stage: its message where the failing file is opened, the abort, and all
// files as they were before the run.

struct FailureCase {
  const char* name;
  std::string output_base;
  std::string principal;    // description of qv3
  bool earlier_output;      // the set kEarlierOutput under "out" exists before the run
  Files files;              // more files placed before the run
  std::string read_only;    // a file made read-only before the run
  std::string message;      // what the failing open shows
  std::string held = {};    // a file that another process holds open during the run
  std::string reason = {};  // the line on standard error, without "kitprune: "
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedOutputTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedOutputTest, ChangesNoFile) {
  const FailureCase& c = GetParam();
  Invocation invocation;
  invocation.sets = {{"qv3", c.principal}};
  Files before = merged(set_files("qv3", c.principal), c.files);
  if (c.earlier_output) {
    invocation.sets.push_back({"out", kEarlierOutput});
    before = merged(before, set_files("out", kEarlierOutput));
  }
  invocation.files = c.files;
  invocation.words = {"qv3", c.output_base, "EDITOR"};
  // Root ignores the mode when it writes; what counts is that the file is read-only.
  if (!c.read_only.empty() || !c.held.empty()) {
    run_after(&invocation, c.read_only.empty() ? "" : "chmod 444 " + c.read_only, c.held,
              invocation.words);
  }
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, c.reason.empty() ? "" : "kitprune: " + c.reason + "\n");
  EXPECT_EQ(outcome.output,
            announcement("qv3", c.output_base, "EDITOR") + c.message + "\r\n" + kAbortTail);
  EXPECT_EQ(outcome.status, 255);
  expect_files(outcome, before);
}

const std::string kPrincipal = kApplications + kKept;

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedOutputTest,
    ::testing::Values(
        FailureCase{"MissingPrincipalB04",
                    "out",
                    kPrincipal + "missing b04\n",
                    false,
                    {},
                    "",
                    "Missing file qv3.b04",
                    {},
                    "qv3.b04: No such file or directory"},
        FailureCase{"MissingPrincipalB04EarlierOutput",
                    "out",
                    kPrincipal + "missing b04\n",
                    true,
                    {},
                    "",
                    "Missing file qv3.b04",
                    {},
                    "qv3.b04: No such file or directory"},
        FailureCase{"MissingPrincipalB06",
                    "out",
                    kPrincipal + "missing b06\n",
                    true,
                    {},
                    "",
                    "Missing file qv3.b06",
                    {},
                    "qv3.b06: No such file or directory"},
        FailureCase{"MissingPrincipalB03",
                    "out",
                    kPrincipal + "missing b03\n",
                    true,
                    {},
                    "",
                    "Missing file qv3.b03",
                    {},
                    "qv3.b03: No such file or directory"},
        // In place the rebuild still reads the menus of the output ".b03" file.
        FailureCase{"MissingB03InPlace",
                    "qv3",
                    kPrincipal + "missing b03\n",
                    false,
                    {},
                    "",
                    "Missing file qv3.b03",
                    {},
                    "qv3.b03: No such file or directory"},
        FailureCase{"DirectoryAtPrincipalB04",
                    "out",
                    kPrincipal + "missing b04\n",
                    true,
                    {{"qv3.b04/keep", "kept"}},
                    "",
                    "Missing file qv3.b04",
                    "",
                    "qv3.b04: is a directory"},
        FailureCase{"DirectoryAtOutputB05",
                    "out",
                    kPrincipal + "missing b05\n",
                    false,
                    {{"out.b05/keep", "kept"}},
                    "",
                    "Cannot open file out.b05",
                    "",
                    "out.b05: is a directory"},
        FailureCase{"ReadOnlyOutputB01",
                    "out",
                    kPrincipal,
                    true,
                    {},
                    "out.b01",
                    "Cannot delete file out.b01",
                    "",
                    "out.b01: read-only file"},
        FailureCase{"ReadOnlyOutputB04",
                    "out",
                    kPrincipal,
                    true,
                    {},
                    "out.b04",
                    "Cannot delete file out.b04",
                    "",
                    "out.b04: read-only file"},
        FailureCase{"ReadOnlyOutputB05",
                    "out",
                    kPrincipal,
                    true,
                    {},
                    "out.b05",
                    "Cannot delete file out.b05",
                    "",
                    "out.b05: read-only file"},
        FailureCase{"ReadOnlyPrincipalB05InPlace",
                    "qv3",
                    kPrincipal,
                    false,
                    {},
                    "qv3.b05",
                    "Cannot delete file qv3.b05",
                    "",
                    "qv3.b05: read-only file"},
        FailureCase{"ReadOnlyPrincipalB02InPlace",
                    "qv3",
                    kPrincipal,
                    false,
                    {},
                    "qv3.b02",
                    "Cannot delete file qv3.b02",
                    "",
                    "qv3.b02: read-only file"},
        FailureCase{"HeldOutputB01",
                    "out",
                    kPrincipal,
                    true,
                    {},
                    "",
                    "Cannot delete file out.b01",
                    "out.b01",
                    "out.b01: in use by another process"},
        FailureCase{"HeldOutputB06",
                    "out",
                    kPrincipal,
                    true,
                    {},
                    "",
                    "Cannot delete file out.b06",
                    "out.b06",
                    "out.b06: in use by another process"},
        FailureCase{"HeldOutputB05",
                    "out",
                    kPrincipal,
                    true,
                    {},
                    "",
                    "Cannot delete file out.b05",
                    "out.b05",
                    "out.b05: in use by another process"},
        FailureCase{"HeldPrincipalB02InPlace",
                    "qv3",
                    kPrincipal,
                    false,
                    {},
                    "",
                    "Cannot delete file qv3.b02",
                    "qv3.b02",
                    "qv3.b02: in use by another process"},
        // A directory where the output ".b04" file belongs can be neither replaced nor opened.
        FailureCase{"DirectoryAtOutputB04",
                    "out",
                    kPrincipal,
                    false,
                    {{"out.b04/keep", "kept"}},
                    "",
                    "Cannot open file out.b04",
                    "",
                    "out.b04: is a directory"},
        // No file can be made under a path whose directory is a regular file, not even as root.
        FailureCase{"PathThroughRegularFile",
                    "plain/out",
                    kPrincipal,
                    false,
                    {{"plain", "a regular file"}},
                    "",
                    "Cannot open file plain/out.b01",
                    "",
                    "plain/out.b01: Not a directory"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A ".b03" header that counts more menus than the file holds ends the rebuild with the
// error stop; the output stage has changed no file by then.
struct ErrorStopCase {
  const char* name;
  std::string output_base;
  bool earlier_output;
};

void PrintTo(const ErrorStopCase& c, std::ostream* os) { *os << c.name; }

class ErrorStopInRebuildTest : public ::testing::TestWithParam<ErrorStopCase> {};

TEST_P(ErrorStopInRebuildTest, ChangesNoFile) {
  const ErrorStopCase& c = GetParam();
  const std::string principal = kPrincipal + "count b03 5\n";
  Invocation invocation;
  invocation.words = {"qv3", c.output_base, "EDITOR"};
  invocation.sets = {{"qv3", principal}};
  Files before = set_files("qv3", principal);
  if (c.earlier_output) {
    invocation.sets.push_back({"out", kEarlierOutput});
    before = merged(before, set_files("out", kEarlierOutput));
  }
  const Outcome outcome = run_in_fresh_directory(invocation);
  ASSERT_EQ(outcome.failure, "");
  // The count is wrong in the principal file, which is what the reason names.
  EXPECT_EQ(outcome.errors, "kitprune: qv3.b03: record 1: count 5 but 3 records\n");
  const std::string start = announcement("qv3", c.output_base, "EDITOR") + "*ERR* IO-";
  EXPECT_EQ(outcome.output.rfind(start, 0), 0u) << outcome.output;
  const std::size_t line_end = outcome.output.find("\r\n", start.size());
  EXPECT_EQ(line_end + 2, outcome.output.size()) << "the error line is the last line";
  EXPECT_NE(outcome.output.find("end of file", start.size()), std::string::npos);
  EXPECT_EQ(outcome.status, 255);
  expect_files(outcome, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorStopInRebuildTest,
                         ::testing::Values(ErrorStopCase{"NewOutputSet", "out", false},
                                           ErrorStopCase{"EarlierOutputSet", "out", true},
                                           ErrorStopCase{"InPlace", "qv3", false}),
                         [](const ::testing::TestParamInfo<ErrorStopCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kitprune::testing
