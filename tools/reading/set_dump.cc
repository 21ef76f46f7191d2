#include "reading/set_dump.h"

#include "output/text_escape.h"
#include "reading/set_json.h"

namespace kitprune::kitset {
namespace {

// Output is built in a block and handed on in pieces of about this size.
constexpr std::size_t kPiece = 65536;

class Writer {
 public:
  explicit Writer(const Emit& emit) : emit_(emit) {}
  ~Writer() { flush(); }
  std::string& text() { return text_; }
  void line_end() {
    text_.push_back('\n');
    if (text_.size() >= kPiece) flush();
  }
  void maybe_flush() {
    if (text_.size() >= kPiece) flush();
  }
  void flush() {
    if (!text_.empty()) emit_(text_);
    text_.clear();
  }

 private:
  const Emit& emit_;
  std::string text_;
};

int commands_of(SetReader& set, const ApplicationRecord& a) {
  return a.number.value ? set.commands_of_application(*a.number.value) : 0;
}

void name_and_variant(std::string& out, std::string_view name_field) {
  out.append(" name=");
  append_quoted(&out, without_trailing_blanks(columns(name_field, 1, 15)));
  out.append(" variant=");
  append_quoted(&out, without_trailing_blanks(columns(name_field, 16, 1)));
}

void append_text(std::string& out, std::string_view key, std::string_view bytes) {
  out.append(key);
  append_quoted(&out, without_trailing_blanks(bytes));
}

const HeaderCount* header_of(const MemberFile& m, int i) {
  return i == kB02 || i == kB03 || i == kB05 ? &m.header : nullptr;
}

bool dump_lines(SetReader& set, Writer& w) {
  std::string& out = w.text();
  out.append("set base=");
  append_quoted(&out, without_trailing_blanks(set.base()));
  w.line_end();
  for (int i = 0; i < 6; ++i) {
    const MemberFile& m = set.member(i);
    out.append("file ").append(m.extension).append(" name=");
    append_quoted(&out, without_trailing_blanks(m.name));
    out.append(" bytes=").append(std::to_string(m.size));
    out.append(" records=").append(std::to_string(m.whole));
    if (const HeaderCount* h = header_of(m, i); h != nullptr) {
      out.append(" count=").append(h->present ? number_text(h->count) : "none");
    }
    if (m.cut) out.append(" cut=").append(std::to_string(m.cut->size()));
    w.line_end();
  }
  for_each_application(set, [&](const ApplicationRecord& a) {
    out.append("app record=").append(std::to_string(a.record));
    out.append(" number=").append(number_text(a.number));
    append_text(out, " name=", a.name);
    append_text(out, " text=", a.text);
    out.append(" commands=").append(std::to_string(commands_of(set, a)));
    w.line_end();
    return true;
  });
  for_each_command(set, [&](const CommandRecord& c) {
    out.append("cmd record=").append(std::to_string(c.record));
    name_and_variant(out, c.name_field);
    out.append(" kind=").append(number_text(c.kind));
    out.append(" app=").append(number_text(c.application));
    append_text(out, " binding=", c.binding);
    w.line_end();
    return true;
  });
  for_each_menu(set, [&](const MenuRecord& m) {
    out.append("menu record=").append(std::to_string(m.record));
    name_and_variant(out, m.name_field);
    append_text(out, " text=", m.text);
    w.line_end();
    return true;
  });
  for_each_entry(set, [&](const EntryRecord& e) {
    out.append("entry record=").append(std::to_string(e.record));
    name_and_variant(out, e.name_field);
    out.append(" kind=").append(number_text(e.kind));
    out.append(" source=").append(number_text(e.source));
    w.line_end();
    return true;
  });
  for_each_stray(set, [&](const StrayRecord& s) {
    out.append("stray ").append(s.extension).append(" record=").append(std::to_string(s.record));
    out.append(" why=").append(s.why);
    append_text(out, " bytes=", s.bytes);
    w.line_end();
    return true;
  });
  return true;
}

// One array member of the object: "key":[item,item,...], the items written by `items`.
template <typename Walk>
void json_array(Writer& w, std::string_view key, Walk items) {
  std::string& out = w.text();
  out.push_back(',');
  append_json_string(&out, key);
  out.append(":[");
  bool first = true;
  items([&](auto write_item) {
    if (!first) out.push_back(',');
    first = false;
    write_item(&out);
    w.maybe_flush();
    return true;
  });
  out.push_back(']');
}

void dump_json(SetReader& set, Writer& w) {
  std::string& out = w.text();
  out.append("{\"base\":");
  append_json_string(&out, set.base());
  out.append(",\"files\":");
  {
    JsonObject files(&out);
    for (int i = 0; i < 6; ++i) {
      const MemberFile& m = set.member(i);
      std::string file;
      JsonObject f(&file);
      f.string("name", m.name)
          .integer("bytes", static_cast<long long>(m.size))
          .integer("records", static_cast<long long>(m.whole));
      if (const HeaderCount* h = header_of(m, i); h != nullptr) {
        if (h->present) {
          f.number("count", h->count);
        } else {
          f.raw("count", "null");
        }
      }
      if (m.cut) f.integer("cut", static_cast<long long>(m.cut->size()));
      f.close();
      files.raw(m.extension, file);
    }
    files.close();
  }
  json_array(w, "applications", [&](auto item) {
    for_each_application(set, [&](const ApplicationRecord& a) {
      const int commands = commands_of(set, a);
      return item([&](std::string* o) { application_json(o, a, commands); });
    });
  });
  json_array(w, "commands", [&](auto item) {
    for_each_command(set, [&](const CommandRecord& c) {
      return item([&](std::string* o) { command_json(o, c); });
    });
  });
  json_array(w, "menus", [&](auto item) {
    for_each_menu(
        set, [&](const MenuRecord& m) { return item([&](std::string* o) { menu_json(o, m); }); });
  });
  json_array(w, "index", [&](auto item) {
    for_each_entry(
        set, [&](const EntryRecord& e) { return item([&](std::string* o) { entry_json(o, e); }); });
  });
  json_array(w, "strays", [&](auto item) {
    for_each_stray(
        set, [&](const StrayRecord& s) { return item([&](std::string* o) { stray_json(o, s); }); });
  });
  out.append("}");
  w.line_end();
}

}  // namespace

std::string dump_trouble(const SetReader& set) {
  for (const MemberFile& m : set.members()) {
    if (!m.present) return "missing file " + m.name;
    if (!m.open_error.empty()) return m.name + ": " + m.open_error;
  }
  return std::string();
}

Status dump_set(SetReader& set, bool json, const Emit& emit) {
  {
    Writer w(emit);
    if (json) {
      dump_json(set, w);
    } else {
      dump_lines(set, w);
    }
  }
  return Status::in_words(dump_trouble(set));
}

}  // namespace kitprune::kitset
