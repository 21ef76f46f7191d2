// JSON as a script reads it, for the tests of kitset's JSON: a parser that keeps how a
// number was written and the order of an object's keys, and the shape an object must have
// (each key of one kind; a number field an integer, or null with its columns in KEY_raw).
#ifndef KITPRUNE_TOOLS_TESTS_JSON_SHAPE_H_
#define KITPRUNE_TOOLS_TESTS_JSON_SHAPE_H_

#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kitprune::testing::json_shape {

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

inline constexpr TypeRule kTypeRules[] = {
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
inline void expect_number_field(const Json& object, const Key& key, const Json& v,
                                const std::string& at, std::set<std::string>* allowed,
                                std::vector<std::string>* faults) {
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
inline void expect_kind(const Json& object, const Key& key, const Json& v, const std::string& at,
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
inline void expect_shape(const Json& object, const Shape& shape, const std::string& where,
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
inline void expect_items(const Json& object, const char* key, const std::string& where,
                         const std::function<void(const Json&, const std::string&)>& check) {
  const auto found = object.members.find(key);
  if (found == object.members.end() || found->second.type != Json::Type::array) return;
  for (std::size_t i = 0; i < found->second.items.size(); ++i) {
    check(found->second.items[i], where + "." + key + "[" + std::to_string(i) + "]");
  }
}

}  // namespace kitprune::testing::json_shape

#endif  // KITPRUNE_TOOLS_TESTS_JSON_SHAPE_H_
