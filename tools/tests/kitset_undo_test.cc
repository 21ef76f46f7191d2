// kitset undo and the kept generation, seen from outside: every commit that replaces a set
// keeps the files it replaced; undo puts them back and a second undo redoes the run; undo
// refuses a set that changed since and a generation that is not the user's own; a kill at
// any call of an undo, or of a run's commit with a generation standing, leaves one whole
// state of set and generation once recovered; KITPRUNE_UNDO=0 keeps nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"
#include "support/processes.h"
#include "tests/undo_runs.h"
#include "transaction/generation.h"

namespace kitprune::testing {
namespace {

using namespace undo_runs;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Undo after each kind of replacement, and a second undo that redoes it.
struct UndoCase {
  const char* title;
  std::vector<PlacedSet> placed;
  std::vector<std::string> program;  // "kitprune" or "kitset", then the words
  std::string base;                  // the set replaced
  std::string undone;                // the first undo's line, up to the time
  bool in_place = false;
};

void PrintTo(const UndoCase& c, std::ostream* os) { *os << c.title; }

class UndoTest : public ::testing::TestWithParam<UndoCase> {};

TEST_P(UndoTest, PutsTheSetBackAndASecondUndoRedoesTheRun) {
  const UndoCase& c = GetParam();
  Directory directory;
  const std::string& d = directory.path();
  for (const PlacedSet& set : c.placed) place_set(d, set.base, set.description);
  place(d, {{"d.set", "app 2 NEW\ncmd NEW 25 2\nmissing b04\n"}});
  const Files before = set_in(d, c.base);
  const std::vector<std::string> words(c.program.begin() + 1, c.program.end());
  const Outcome ran = c.program[0] == "kitset" ? kitset(d, words) : kitprune(d, words);
  ASSERT_EQ(ran.status, 0) << ran.output << ran.errors;
  const Files after = set_in(d, c.base);
  ASSERT_NE(before, after);
  // The generation holds what the run replaced, and names the run.
  EXPECT_EQ(description_in(d, c.base).words, c.program);
  for (const auto& [extension, bytes] : kept_members(d, c.base)) {
    EXPECT_EQ(bytes, before.at(extension)) << extension;
  }

  const Outcome undone = kitset(d, {"undo", c.base});
  EXPECT_EQ(undone.status, 0) << undone.errors;
  EXPECT_EQ(undone.errors, "");
  EXPECT_EQ(undone.output.rfind(c.undone + " (root, ", 0), 0u) << undone.output;
  EXPECT_TRUE(undone.output.ends_with(" UTC)\n")) << undone.output;
  EXPECT_EQ(set_in(d, c.base), before);
  // Now kept: the files the run wrote (an in-place run rewrote three).
  const Files kept = kept_members(d, c.base);
  EXPECT_EQ(kept.size(), c.in_place ? 3u : after.size());
  for (const auto& [extension, bytes] : kept) EXPECT_EQ(bytes, after.at(extension)) << extension;
  EXPECT_TRUE(description_in(d, c.base).undone);
  EXPECT_EQ(leftovers_in(d), std::vector<std::string>());

  const Outcome redone = kitset(d, {"undo", c.base});
  EXPECT_EQ(redone.status, 0) << redone.errors;
  std::string summary = c.undone.substr(c.undone.find(" before ") + 8);
  EXPECT_EQ(redone.output.rfind("restored " + c.base + " as it was after " + summary, 0), 0u)
      << redone.output;
  EXPECT_EQ(set_in(d, c.base), after);
  EXPECT_FALSE(description_in(d, c.base).undone);
  EXPECT_EQ(leftovers_in(d), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, UndoTest,
    ::testing::Values(UndoCase{"in place",
                               {{"qv3", kSet}},
                               {"kitprune", "qv3", "qv3", "EDITOR"},
                               "qv3",
                               "restored qv3 as it was before kitprune qv3 qv3 EDITOR",
                               true},
                      UndoCase{"new base over an existing set",
                               {{"qv3", kSet}, {"out", kOther}},
                               {"kitprune", "qv3", "out", "EDITOR"},
                               "out",
                               "restored out as it was before kitprune qv3 out EDITOR"},
                      UndoCase{"new base with no set before",
                               {{"qv3", kSet}},
                               {"kitprune", "qv3", "out", "MAILER"},
                               "out",
                               "removed out, which did not stand before kitprune qv3 out MAILER"},
                      UndoCase{"build that lacks a file",
                               {{"s", kOther}},
                               {"kitset", "build", "d.set", "s", "--force"},
                               "s",
                               "restored s as it was before kitset build d.set s --force"}),
    NameByTitle());

// ---------------------------------------------------------------------------------------
// A set that is no longer what the run wrote is not undone, and nothing is touched.
struct ChangeCase {
  const char* title;
  void (*change)(const std::string& file);
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.title; }

class ChangedSetTest : public ::testing::TestWithParam<ChangeCase> {};

// kitprune in place in `d`, then `change`, then undo: refused (status 1, nothing on standard
// output), with every file as it stood. Gives what undo said on standard error.
std::string undo_refused_after(const std::string& d, const std::function<void()>& change) {
  place_set(d, "qv3", kSet);
  EXPECT_EQ(kitprune(d, {"qv3", "qv3", "EDITOR"}).status, 0);
  change();
  const Files standing = files_in_with_generation(d);
  const Outcome undone = kitset(d, {"undo", "qv3"});
  EXPECT_EQ(undone.status, 1);
  EXPECT_EQ(undone.output, "");
  EXPECT_EQ(files_in_with_generation(d), standing);
  return undone.errors;
}

TEST_P(ChangedSetTest, UndoIsRefusedNamingTheFile) {
  Directory directory;
  const std::string& d = directory.path();
  const std::string errors = undo_refused_after(d, [&] { GetParam().change(d + "/qv3.b02"); });
  EXPECT_EQ(errors.rfind("kitset: qv3.b02 ", 0), 0u) << errors;
  EXPECT_NE(errors.find("nothing was touched"), std::string::npos) << errors;
  const Outcome shown = kitset(d, {"undo", "--show", "qv3"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.output.find("undo: not possible: qv3.b02 "), std::string::npos) << shown.output;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedSetTest,
    ::testing::Values(ChangeCase{"written over",
                                 [](const std::string& file) {
                                   place(fs::path(file).parent_path().string(),
                                         {{fs::path(file).filename().string(), "other bytes"}});
                                 }},
                      // The same bytes in another file: the identity tells.
                      ChangeCase{"replaced by a copy",
                                 [](const std::string& file) {
                                   fs::copy_file(file, file + ".copy");
                                   fs::rename(file + ".copy", file);
                                 }},
                      ChangeCase{"removed", [](const std::string& file) { fs::remove(file); }}),
    NameByTitle());

// A generation of this user's that is not whole is not used, and undo touches nothing: each
// way its files can stop being the ones its description names.
struct DamageCase {
  const char* title;
  void (*damage)(const std::string& directory);
  const char* detail;  // what the refusal says after "is not used: "
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.title; }

class DamagedGenerationTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedGenerationTest, IsNotUsedAndUndoTouchesNothing) {
  Directory directory;
  const std::string& d = directory.path();
  const std::string errors = undo_refused_after(d, [&] { GetParam().damage(d); });
  EXPECT_NE(
      errors.find(std::string("the kept generation of qv3 is not used: ") + GetParam().detail),
      std::string::npos)
      << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedGenerationTest,
    ::testing::Values(
        DamageCase{"a kept file removed",
                   [](const std::string& d) { fs::remove(d + "/.qv3.b02.kitprune-prev"); },
                   ".qv3.b02.kitprune-prev is gone"},
        // The same bytes in another file: the identity tells.
        DamageCase{"a kept file replaced by a copy",
                   [](const std::string& d) {
                     const std::string kept = d + "/.qv3.b01.kitprune-prev";
                     fs::copy_file(kept, kept + ".copy");
                     fs::rename(kept + ".copy", kept);
                   },
                   ".qv3.b01.kitprune-prev is not the file its description names"},
        DamageCase{"a kept file cut short",
                   [](const std::string& d) { fs::resize_file(d + "/.qv3.b05.kitprune-prev", 10); },
                   ".qv3.b05.kitprune-prev is not the file its description names"},
        DamageCase{"a file the description does not name",
                   [](const std::string& d) {
                     place(d, {{".qv3.b04.kitprune-prev", "planted"}});
                     chmod((d + "/.qv3.b04.kitprune-prev").c_str(), 0644);
                   },
                   "a file at a generation name that "},
        DamageCase{"a kept file with a second name",
                   [](const std::string& d) {
                     fs::create_hard_link(d + "/.qv3.b02.kitprune-prev", d + "/second");
                   },
                   ".qv3.b02.kitprune-prev has other names (hard links)"},
        DamageCase{
            "a kept file others may write",
            [](const std::string& d) { chmod((d + "/.qv3.b01.kitprune-prev").c_str(), 0664); },
            ".qv3.b01.kitprune-prev may be written by other users"},
        DamageCase{"the description removed",
                   [](const std::string& d) { fs::remove(d + "/.qv3.kitprune-prev"); },
                   "No such file or directory: "}),
    NameByTitle());

// A generation of another user (planted, or given away) is neither used nor touched: undo
// refuses it, kitset check finds it, and a run keeps no generation (and says so, naming it).
TEST(ForeignGenerationTest, IsNotUsedNorTouched) {
  Directory directory;
  const std::string& d = directory.path();
  place_set(d, "qv3", kSet);
  ASSERT_EQ(kitprune(d, {"qv3", "qv3", "EDITOR"}).status, 0);
  for (const auto& [name, bytes] : kept_files_in(d)) {
    ASSERT_EQ(chown((d + "/" + name).c_str(), 65534, 65534), 0) << name;
  }
  EXPECT_EQ(generation_in(d), Files());  // not sound
  const Files standing = files_in_with_generation(d);
  const Outcome undone = kitset(d, {"undo", "qv3"});
  EXPECT_EQ(undone.status, 1);
  EXPECT_NE(undone.errors.find("belongs to user 65534"), std::string::npos) << undone.errors;
  EXPECT_EQ(files_in_with_generation(d), standing);
  const Outcome checked = kitset(d, {"check", "--json", "qv3"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.output.find("{\"kind\":\"generation\""), std::string::npos) << checked.output;
  EXPECT_EQ(checked.output.find("\"leftover\""), std::string::npos) << checked.output;
  // Another run replaces the set, and leaves the foreign files as they were.
  const Outcome next = kitprune(d, {"qv3", "qv3", "MAILER"});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.errors,
            "kitprune: .qv3.kitprune-prev: the name is taken by a file of user 65534: no "
            "generation is kept this time, the one there is left as it is\n");
  const Files kept_before = [&] {
    Files kept;
    for (const auto& [name, bytes] : standing) {
      if (name.ends_with(".kitprune-prev")) kept[name] = bytes;
    }
    return kept;
  }();
  EXPECT_EQ(kept_files_in(d), kept_before);
  for (const auto& [name, bytes] : kept_files_in(d)) {
    struct stat st;
    ASSERT_EQ(lstat((d + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << name;
  }
  for (const std::string& name : leftovers_in(d)) {
    EXPECT_TRUE(name.ends_with(".kitprune-prev")) << "left behind: " << name;
  }
}

// KITPRUNE_UNDO=0 keeps no generation: none is made, and one that stood goes.
TEST(UndoOffTest, KeepsNothing) {
  for (const bool standing : {false, true}) {
    SCOPED_TRACE(standing ? "a generation standing" : "none before");
    Directory directory;
    const std::string& d = directory.path();
    place_set(d, "qv3", kSet);
    if (standing) {
      ASSERT_EQ(kitprune(d, {"qv3", "qv3", "VIEWER"}).status, 0);
      ASSERT_NE(kept_files_in(d), Files());
    }
    const Outcome ran = kitprune(d, {"qv3", "qv3", "EDITOR"}, {{"KITPRUNE_UNDO", "0"}});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.errors, "");
    EXPECT_EQ(kept_files_in(d), Files());
    EXPECT_EQ(leftovers_in(d), std::vector<std::string>());
    const Outcome undone = kitset(d, {"undo", "qv3"});
    EXPECT_EQ(undone.status, 1);
    // A reason, on standard error as every refusal's; standard output stays empty.
    EXPECT_EQ(undone.output, "");
    EXPECT_EQ(undone.errors, "kitset: no previous generation of qv3 is kept\n");
  }
}

// --show tells the last run and its files, --json the same; --forget drops the generation.
// A prompted run is told as the same run from the command line: the base names it was given
// and the applications it removed (a name not found is not among them).
TEST(UndoShowTest, APromptedRunIsNamedByItsAnswers) {
  Directory directory;
  const std::string& d = directory.path();
  place_set(d, "qv3", kSet);
  Invocation invocation;
  invocation.input = "qv3\nout\nEDITOR\nNOSUCH\nVIEWER\n\n";
  invocation.sets = {};
  const Outcome ran = run_in_directory(invocation, d);
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(description_in(d, "out").words,
            (std::vector<std::string>{"kitprune", "qv3", "out", "EDITOR", "VIEWER"}));
  const Outcome undone = kitset(d, {"undo", "out"});
  EXPECT_EQ(undone.status, 0);
  EXPECT_EQ(undone.output.rfind("removed out, which did not stand before kitprune qv3 out EDITOR "
                                "VIEWER (root, ",
                                0),
            0u)
      << undone.output;
}

TEST(UndoShowTest, TellsTheLastRunAndForgetDropsIt) {
  Directory directory;
  const std::string& d = directory.path();
  place_set(d, "qv3", kSet);
  const Files before = set_in(d, "qv3");
  ASSERT_EQ(kitprune(d, {"qv3", "qv3", "EDITOR"}).status, 0);
  const Files after = set_in(d, "qv3");
  const Outcome shown = kitset(d, {"undo", "--show", "qv3"});
  EXPECT_EQ(shown.status, 0);
  const auto bytes = [](const Files& f, const char* e) { return std::to_string(f.at(e).size()); };
  std::string expected = "b01: replaced (" + bytes(before, ".b01") + " bytes kept, " +
                         bytes(after, ".b01") + " bytes in the set)\n";
  EXPECT_EQ(shown.output.rfind("last run: kitprune qv3 qv3 EDITOR (root, ", 0), 0u) << shown.output;
  EXPECT_NE(shown.output.find(expected), std::string::npos) << shown.output;
  EXPECT_TRUE(shown.output.ends_with("undo: possible\n")) << shown.output;
  const Outcome json = kitset(d, {"undo", "--show", "--json", "qv3"});
  EXPECT_EQ(json.status, 0);
  for (const std::string& piece :
       {std::string("{\"set\":\"qv3\",\"generation\":\"sound\","),
        std::string("\"words\":[\"kitprune\",\"qv3\",\"qv3\",\"EDITOR\"],\"undone\":false,"),
        "{\"ext\":\"b01\",\"kept\":" + bytes(before, ".b01") + ",\"set\":" + bytes(after, ".b01"),
        std::string("\"undo\":true,\"why\":null}\n")}) {
    EXPECT_NE(json.output.find(piece), std::string::npos) << piece << "\n" << json.output;
  }
  const Outcome forgot = kitset(d, {"undo", "--forget", "qv3"});
  EXPECT_EQ(forgot.status, 0);
  EXPECT_EQ(forgot.output, "dropped the previous generation of qv3\n");
  EXPECT_EQ(kept_files_in(d), Files());
  EXPECT_EQ(set_in(d, "qv3"), after);
  const Outcome forgot_again = kitset(d, {"undo", "--forget", "qv3"});
  EXPECT_EQ(forgot_again.status, 1);
  EXPECT_EQ(forgot_again.output, "");
  EXPECT_EQ(forgot_again.errors, "kitset: no previous generation of qv3 is kept\n");
  EXPECT_EQ(kitset(d, {"undo", "--show", "qv3"}).output,
            "undo: not possible: no previous generation of qv3 is kept\n");
}

}  // namespace
}  // namespace kitprune::testing
