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

namespace kitprune::testing {
namespace {

// A parsed JSON value; numbers keep whether they were written as integers.
struct Json {
  enum class Type { null, boolean, integer, fraction, string, array, object };
  Type type = Type::null;
  std::string text;  // a string's bytes (\u00nn escapes taken as the byte nn)
  std::vector<Json> items;
  std::map<std::string, Json> members;
  std::vector<std::string> order;  // keys as written, to find duplicates
};

class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // The value that the whole text is; *error says where it is not JSON.
  bool parse(Json* out, std::string* error) {
    if (!value(out) || (skip(), at_ != s_.size())) {
      *error = "not JSON at byte " + std::to_string(at_) + " of " + std::to_string(s_.size());
      return false;
    }
    return true;
  }

 private:
  void skip() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  bool literal(const char* word) {
    const std::string w = word;
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool string(std::string* out) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    for (++at_; at_ < s_.size();) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      const std::string simple = "\"\\/bfnrt";
      if (simple.find(e) != std::string::npos) {
        out->push_back(e == 'b'   ? '\b'
                       : e == 'f' ? '\f'
                       : e == 'n' ? '\n'
                       : e == 'r' ? '\r'
                       : e == 't' ? '\t'
                                  : e);
      } else if (e == 'u' && at_ + 4 <= s_.size()) {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
          const char h = s_[at_++];
          if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
          value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                         ? h - '0'
                                                         : (std::tolower(h) - 'a' + 10));
        }
        if (value > 255) return false;  // kitset writes bytes only
        out->push_back(static_cast<char>(value));
      } else {
        return false;
      }
    }
    return false;
  }
  bool value(Json* out) {
    skip();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == 'n') return literal("null");
    if (c == 't' || c == 'f') {
      out->type = Json::Type::boolean;
      return literal(c == 't' ? "true" : "false");
    }
    if (c == '"') {
      out->type = Json::Type::string;
      return string(&out->text);
    }
    if (c == '[') return array(out);
    if (c == '{') return object(out);
    return number(out);
  }
  // Past the opening character of an array or an object: true where `close` follows at once.
  bool opens_empty(Json::Type type, char close, Json* out) {
    out->type = type;
    ++at_;
    skip();
    if (at_ < s_.size() && s_[at_] == close) {
      ++at_;
      return true;
    }
    return false;
  }
  // After an item of an array or an object: true at a comma, another item following; else
  // false, with *closed set where the closing character `close` stands.
  bool another(char close, bool* closed) {
    skip();
    if (at_ < s_.size() && s_[at_] == ',') {
      ++at_;
      return true;
    }
    *closed = at_ < s_.size() && s_[at_++] == close;
    return false;
  }
  bool array(Json* out) {
    if (opens_empty(Json::Type::array, ']', out)) return true;
    for (;;) {
      out->items.emplace_back();
      if (!value(&out->items.back())) return false;
      bool closed = false;
      if (another(']', &closed)) continue;
      return closed;
    }
  }
  bool object(Json* out) {
    if (opens_empty(Json::Type::object, '}', out)) return true;
    for (;;) {
      skip();
      std::string key;
      if (!string(&key)) return false;
      skip();
      if (at_ >= s_.size() || s_[at_++] != ':') return false;
      if (out->members.count(key) != 0) return false;  // a key given twice
      out->order.push_back(key);
      if (!value(&out->members[key])) return false;
      bool closed = false;
      if (another('}', &closed)) continue;
      return closed;
    }
  }
  bool number(Json* out) {
    const std::size_t start = at_;
    if (s_[at_] == '-') ++at_;
    while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
    if (at_ == start || (s_[start] == '-' && at_ == start + 1)) return false;
    out->type = Json::Type::integer;
    if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')) {
      out->type = Json::Type::fraction;
      ++at_;
      while (at_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[at_])) ||
                                 s_[at_] == '+' || s_[at_] == '-')) {
        ++at_;
      }
    }
    out->text = s_.substr(start, at_ - start);
    return true;
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

// What a key's value must be.
enum class Kind {
  integer,          // an integer
  integer_or_null,  // an integer, or null (and then nothing else: a count of an empty file)
  number_field,     // an integer, or null with KEY_raw a string
  string,
  string_or_null,
  boolean,
  object,  // checked by its own shape
  object_or_null,
  array,
};

struct Key {
  const char* name;
  Kind kind;
  bool optional = false;
};

using Shape = std::vector<Key>;

// The kinds that are one type, with null or without: the type, and what a fault says.
struct TypeRule {
  Kind kind;
  Json::Type type;
  bool or_null;
  const char* what;
};

constexpr TypeRule kTypeRules[] = {
    {Kind::integer, Json::Type::integer, false, "an integer"},
    {Kind::integer_or_null, Json::Type::integer, true, "an integer or null"},
    {Kind::string, Json::Type::string, false, "a string"},
    {Kind::string_or_null, Json::Type::string, true, "a string or null"},
    {Kind::boolean, Json::Type::boolean, false, "true or false"},
    {Kind::object, Json::Type::object, false, "an object"},
    {Kind::object_or_null, Json::Type::object, true, "an object or null"},
    {Kind::array, Json::Type::array, false, "an array"},
};

// A number field: an integer without KEY_raw, or null with KEY_raw a string; KEY_raw
// becomes an allowed key.
void expect_number_field(const Json& object, const Key& key, const Json& v, const std::string& at,
                         std::set<std::string>* allowed, std::vector<std::string>* faults) {
  const std::string raw = std::string(key.name) + "_raw";
  const auto raw_value = object.members.find(raw);
  if (v.type == Json::Type::integer) {
    if (raw_value != object.members.end()) faults->push_back(at + ": an integer with " + raw);
  } else if (v.type != Json::Type::null) {
    faults->push_back(at + ": not an integer or null");
  } else if (raw_value == object.members.end() || raw_value->second.type != Json::Type::string) {
    faults->push_back(at + ": null without the string " + raw);
  }
  allowed->insert(raw);
}

// One key's value against its kind.
void expect_kind(const Json& object, const Key& key, const Json& v, const std::string& at,
                 std::set<std::string>* allowed, std::vector<std::string>* faults) {
  if (key.kind == Kind::number_field) {
    expect_number_field(object, key, v, at, allowed, faults);
    return;
  }
  for (const TypeRule& rule : kTypeRules) {
    if (rule.kind != key.kind) continue;
    if (v.type != rule.type && !(rule.or_null && v.type == Json::Type::null)) {
      faults->push_back(at + ": not " + rule.what);
    }
    return;
  }
  faults->push_back(at + ": a kind the test does not know");
}

// Checks that the object has exactly the keys of the shape (and KEY_raw where a number
// field is null), each of its kind; adds what is wrong to *faults.
void expect_shape(const Json& object, const Shape& shape, const std::string& where,
                  std::vector<std::string>* faults) {
  if (object.type != Json::Type::object) {
    faults->push_back(where + ": not an object");
    return;
  }
  std::set<std::string> allowed;
  for (const Key& key : shape) {
    allowed.insert(key.name);
    const auto found = object.members.find(key.name);
    if (found == object.members.end()) {
      if (!key.optional) faults->push_back(where + ": no key " + key.name);
      continue;
    }
    const Json& v = found->second;
    const std::string at = where + "." + key.name;
    const bool is_null = v.type == Json::Type::null;
    expect_kind(object, key, v, at, &allowed, faults);
    if (key.name == std::string("count") && is_null && object.members.count("count_raw") != 0) {
      allowed.insert("count_raw");
      if (object.members.at("count_raw").type != Json::Type::string) {
        faults->push_back(at + "_raw: not a string");
      }
    }
  }
  for (const std::string& key : object.order) {
    if (allowed.count(key) == 0) faults->push_back(where + ": unexpected key " + key);
  }
}

// The items of an array member, each of a shape.
void expect_items(const Json& object, const char* key, const std::string& where,
                  const std::function<void(const Json&, const std::string&)>& check) {
  const auto found = object.members.find(key);
  if (found == object.members.end() || found->second.type != Json::Type::array) return;
  for (std::size_t i = 0; i < found->second.items.size(); ++i) {
    check(found->second.items[i], where + "." + key + "[" + std::to_string(i) + "]");
  }
}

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
