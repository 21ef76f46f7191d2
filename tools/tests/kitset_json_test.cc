// The JSON that kitset gives, as a script reads it: valid JSON for any set, and every key of
// one type. A number field is an integer, or null with its columns in KEY_raw; every item of
// diff's "changed" has one shape; the findings of check and the ambiguous pairs of plan are
// objects.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "support/case_names.h"
#include "tests/json_shape.h"

namespace kitprune::testing {
namespace {

using namespace json_shape;

const Shape kApplication = {{"record", Kind::integer},
                            {"number", Kind::number_field},
                            {"name", Kind::string},
                            {"text", Kind::string},
                            {"commands", Kind::integer}};
const Shape kCommand = {{"record", Kind::integer},   {"name", Kind::string},
                        {"variant", Kind::string},   {"kind", Kind::number_field},
                        {"app", Kind::number_field}, {"binding", Kind::string},
                        {"text", Kind::string},      {"rest", Kind::string}};
const Shape kMenu = {{"record", Kind::integer},
                     {"name", Kind::string},
                     {"variant", Kind::string},
                     {"text", Kind::string}};
const Shape kEntry = {{"record", Kind::integer},
                      {"name", Kind::string},
                      {"variant", Kind::string},
                      {"kind", Kind::number_field},
                      {"source", Kind::number_field}};
const Shape kStray = {{"file", Kind::string},
                      {"record", Kind::integer},
                      {"why", Kind::string},
                      {"bytes", Kind::string}};
const Shape kHeader = {
    {"file", Kind::string}, {"count", Kind::number_field}, {"rest", Kind::string}};
const Shape kRecord = {{"record", Kind::integer}, {"bytes", Kind::string}};
const Shape kSide = {{"name", Kind::string}, {"variant", Kind::string}, {"kind", Kind::string}};

Shape with(Shape shape, const Shape& more) {
  shape.insert(shape.begin(), more.begin(), more.end());
  return shape;
}

void expect_pair(const Json& pair, const std::string& where, std::vector<std::string>* faults) {
  expect_shape(pair, {{"first", Kind::object}, {"second", Kind::object_or_null}}, where, faults);
  if (pair.members.count("first") != 0)
    expect_shape(pair.members.at("first"), kSide, where + ".first", faults);
  if (pair.members.count("second") != 0 && pair.members.at("second").type == Json::Type::object) {
    expect_shape(pair.members.at("second"), kSide, where + ".second", faults);
  }
}

void expect_dump(const Json& d, std::vector<std::string>* faults) {
  expect_shape(d,
               {{"base", Kind::string},
                {"files", Kind::object},
                {"applications", Kind::array},
                {"commands", Kind::array},
                {"menus", Kind::array},
                {"index", Kind::array},
                {"strays", Kind::array}},
               "dump", faults);
  if (d.members.count("files") != 0) {
    for (const char* file : {"b01", "b02", "b03", "b04", "b05", "b06"}) {
      const Json& files = d.members.at("files");
      const bool counted =
          file == std::string("b02") || file == std::string("b03") || file == std::string("b05");
      if (files.members.count(file) == 0) {
        faults->push_back(std::string("dump.files: no ") + file);
        continue;
      }
      Shape shape = {{"name", Kind::string},
                     {"bytes", Kind::integer},
                     {"records", Kind::integer},
                     {"cut", Kind::integer, true}};
      if (counted) shape.push_back({"count", Kind::integer_or_null});
      expect_shape(files.members.at(file), shape, std::string("dump.files.") + file, faults);
    }
  }
  const auto items = [&](const char* key, const Shape& shape) {
    expect_items(d, key, "dump", [&](const Json& item, const std::string& where) {
      expect_shape(item, shape, where, faults);
    });
  };
  items("applications", kApplication);
  items("commands", kCommand);
  items("menus", kMenu);
  items("index", kEntry);
  items("strays", kStray);
}

// An item of diff: the shape of its kind, "item" first.
void expect_diff_item(const Json& item, const std::string& where, bool with_item,
                      const std::string& kind, std::vector<std::string>* faults) {
  static const std::map<std::string, Shape> kShapes = {
      {"app", kApplication}, {"cmd", kCommand},   {"menu", kMenu},  {"entry", kEntry},
      {"stray", kStray},     {"header", kHeader}, {"b04", kRecord}, {"b06", kRecord}};
  const auto shape = kShapes.find(kind);
  if (shape == kShapes.end()) {
    faults->push_back(where + ": unknown item " + kind);
    return;
  }
  expect_shape(item, with_item ? with(shape->second, {{"item", Kind::string}}) : shape->second,
               where, faults);
}

void expect_diff(const Json& d, std::vector<std::string>* faults) {
  expect_shape(d,
               {{"only_a", Kind::array},
                {"only_b", Kind::array},
                {"changed", Kind::array},
                {"more", Kind::array},
                {"ranges", Kind::array}},
               "diff", faults);
  for (const char* key : {"only_a", "only_b"}) {
    expect_items(d, key, "diff", [&](const Json& item, const std::string& where) {
      const auto kind = item.members.find("item");
      expect_diff_item(item, where, true, kind == item.members.end() ? "" : kind->second.text,
                       faults);
    });
  }
  expect_items(d, "changed", "diff", [&](const Json& c, const std::string& where) {
    expect_shape(c, {{"item", Kind::string}, {"a", Kind::object}, {"b", Kind::object}}, where,
                 faults);
    const std::string kind = c.members.count("item") != 0 ? c.members.at("item").text : "";
    for (const char* side : {"a", "b"}) {
      if (c.members.count(side) != 0) {
        expect_diff_item(c.members.at(side), where + "." + side, false, kind, faults);
      }
    }
  });
  expect_items(d, "more", "diff", [&](const Json& m, const std::string& where) {
    expect_shape(m, {{"item", Kind::string}, {"records", Kind::integer}}, where, faults);
  });
  expect_items(d, "ranges", "diff", [&](const Json& r, const std::string& where) {
    expect_shape(r,
                 {{"item", Kind::string},
                  {"file", Kind::string},
                  {"a", Kind::object_or_null},
                  {"b", Kind::object_or_null}},
                 where, faults);
    for (const char* side : {"a", "b"}) {
      if (r.members.count(side) != 0 && r.members.at(side).type == Json::Type::object) {
        expect_shape(
            r.members.at(side),
            {{"first", Kind::integer}, {"last", Kind::integer}, {"records", Kind::integer}},
            where + "." + side, faults);
      }
    }
  });
}

void expect_check(const Json& d, std::vector<std::string>* faults) {
  expect_shape(d, {{"findings", Kind::array}, {"notes", Kind::array}}, "check", faults);
  for (const char* key : {"findings", "notes"}) {
    expect_items(d, key, "check", [&](const Json& f, const std::string& where) {
      expect_shape(f,
                   {{"kind", Kind::string},
                    {"file", Kind::string_or_null},
                    {"record", Kind::integer_or_null},
                    {"text", Kind::string},
                    {"pair", Kind::object, true}},
                   where, faults);
      if (f.members.count("pair") != 0) expect_pair(f.members.at("pair"), where + ".pair", faults);
    });
  }
}

void expect_plan(const Json& d, std::vector<std::string>* faults) {
  expect_shape(d,
               {{"applications", Kind::array},
                {"commands", Kind::array},
                {"not_found", Kind::array},
                {"writes", Kind::boolean},
                {"index_entries", Kind::integer},
                {"ambiguous_report", Kind::array},
                {"not_asked", Kind::array},
                {"dropped", Kind::array},
                {"failure", Kind::array},
                {"ambiguous", Kind::array},
                {"completes_earlier_replacement", Kind::boolean}},
               "plan", faults);
  expect_items(d, "applications", "plan", [&](const Json& a, const std::string& where) {
    expect_shape(
        a, {{"record", Kind::integer}, {"number", Kind::number_field}, {"name", Kind::string}},
        where, faults);
  });
  expect_items(d, "commands", "plan", [&](const Json& c, const std::string& where) {
    expect_shape(c,
                 {{"record", Kind::integer},
                  {"name", Kind::string},
                  {"kind", Kind::number_field},
                  {"app", Kind::number_field}},
                 where, faults);
  });
  expect_items(d, "dropped", "plan", [&](const Json& x, const std::string& where) {
    expect_shape(x, {{"file", Kind::string}, {"record", Kind::integer}, {"why", Kind::string}},
                 where, faults);
  });
  for (const char* key : {"not_found", "ambiguous_report", "not_asked", "failure"}) {
    expect_items(d, key, "plan", [&](const Json& s, const std::string& where) {
      if (s.type != Json::Type::string) faults->push_back(where + ": not a string");
    });
  }
  expect_items(d, "ambiguous", "plan",
               [&](const Json& p, const std::string& where) { expect_pair(p, where, faults); });
}

struct ShapeCase {
  const char* title;
  std::string a;                   // the set
  std::string b;                   // the set diff compares it with
  std::vector<std::string> names;  // the plan's answers
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.title; }

class JsonShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Runs a verb with --json: one line, valid JSON, the shape of its verb.
void expect_json(const std::vector<std::string>& words, const std::vector<PlacedSet>& sets,
                 const std::function<void(const Json&, std::vector<std::string>*)>& shape,
                 int expected_status = -1) {
  Invocation invocation;
  invocation.program = KITSET_BINARY;
  invocation.words = words;
  invocation.sets = sets;
  const Outcome outcome = run_in_fresh_directory(invocation);
  SCOPED_TRACE(words[0]);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.errors, "");
  if (expected_status >= 0) {
    EXPECT_EQ(outcome.status, expected_status);
  }
  ASSERT_FALSE(outcome.output.empty());
  EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << "not one line";
  Json json;
  std::string error;
  ASSERT_TRUE(Parser(outcome.output.substr(0, outcome.output.size() - 1)).parse(&json, &error))
      << error << "\n"
      << outcome.output;
  std::vector<std::string> faults;
  shape(json, &faults);
  EXPECT_EQ(faults, std::vector<std::string>{}) << outcome.output;
}

TEST_P(JsonShapeTest, EveryVerbGivesValidJsonOfOneShape) {
  const ShapeCase& c = GetParam();
  const std::vector<PlacedSet> sets = {{"a", c.a}, {"b", c.b}};
  expect_json({"dump", "--json", "a"}, sets, expect_dump, 0);
  expect_json({"check", "--json", "a"}, sets, expect_check);
  expect_json({"diff", "--json", "a", "b"}, sets, expect_diff);
  std::vector<std::string> plan = {"plan", "--json", "a"};
  plan.insert(plan.end(), c.names.begin(), c.names.end());
  expect_json(plan, sets, expect_plan);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, JsonShapeTest,
    ::testing::Values(
        ShapeCase{
            "a plain set and its removal",
            "app 7 EDITOR Text\napp 8 MAILER\ncmd EDIT 25 7\ncmd MAIL 25 8\ncmd MAILS 3\n"
            "menu MAIN Main\nb04 LOGIC\nb06 TABLE\n",
            "app 8 MAILER\ncmd MAIL 25 8\ncmd MAILS 3\nmenu MAIN Main\nb04 LOGIC\nb06 TABLE\n",
            {"EDITOR", "NOSUCH"}},
        // Every number field that does not decode, bytes of every kind in the texts.
        ShapeCase{
            "numbers that do not decode and bytes of every kind",
            "b01 \"T\\x00\\x1F\\x7F\\x80\\xFF\\\"\\\\\"\n"
            "app \"12a \" \"N\\xE9\"\napp 3 OK \"\\x01text\"\n"
            "cmd \"A\\x09B\"/\"\\x7F\" \" x  \" \"1 2,\" binding=\"\\xFF\" rest=\"\\x0A\"\n"
            "cmd B 25 3\nmenu \"M\\x80\" \"\\x1B[m\"\n"
            "entry B 1 3\nentry Z \"?   \" \"   -\"\nheader b03 \"ab\"\ncut b06 3\nb06 XYZW\n",
            "app 3 OK other\ncmd B 26 3\nmenu M2\nb06 XYZ\n",
            {"OK"}},
        // Changes of every kind of item, records behind counts, cut records, headers.
        ShapeCase{"changes, strays, headers and cut records",
                  "app 1 A one\ncmd X 25 1 text=a\ncmd Y 1\ncount b02 2\nmenu M m\n"
                  "b04 L1\nb04 L2\ncut b01 3\n",
                  "app 1 A two\ncmd X 25 1 text=b\nmenu M n\nb04 L1\nb04 L3\nb04 L4\n"
                  "header b05 \"   3 other\"\n",
                  {"A"}},
        // A failing run, an empty command file, a count of asterisks.
        ShapeCase{"a run that fails on a set without commands",
                  "app 1 A\ncut b02 249\nheader b05 \"****\"\n",
                  "app 1 A\n",
                  {"A"}}),
    NameByTitle());

}  // namespace
}  // namespace kitprune::testing
