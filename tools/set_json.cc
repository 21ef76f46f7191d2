#include "set_json.h"

namespace kitprune::kitset {
namespace {

std::string name_of(const std::string& name_field) { return json_text(name_field.substr(0, 15)); }
std::string variant_of(const std::string& name_field) { return json_text(name_field.substr(15)); }

}  // namespace

std::string json_string(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 32 || byte > 126) {
      out += "\\u00";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_text(std::string_view bytes) {
  const std::size_t end = bytes.find_last_not_of(' ');
  return json_string(end == std::string_view::npos ? std::string_view() : bytes.substr(0, end + 1));
}

std::string json_number(const NumberField& field) {
  return field.value ? std::to_string(*field.value) : json_text(field.raw);
}

std::string json_object(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out.append(json_string(key)).append(":").append(value);
  }
  return out + "}";
}

std::string json_array(const std::vector<std::string>& values) {
  std::string out = "[";
  for (const std::string& value : values) {
    if (out.size() > 1) out += ',';
    out += value;
  }
  return out + "]";
}

std::string application_json(const ApplicationRecord& a, const SetView& view) {
  const int commands = a.number.value ? commands_of_application(view, *a.number.value) : 0;
  return json_object({{"record", std::to_string(a.record)},
                      {"number", json_number(a.number)},
                      {"name", json_text(a.name)},
                      {"text", json_text(a.text)},
                      {"commands", std::to_string(commands)}});
}

std::string command_json(const CommandRecord& c) {
  return json_object({{"record", std::to_string(c.record)},
                      {"name", name_of(c.name_field)},
                      {"variant", variant_of(c.name_field)},
                      {"kind", json_number(c.kind)},
                      {"app", json_number(c.application)},
                      {"binding", json_text(c.binding)},
                      {"text", json_text(c.text)},
                      {"rest", json_text(c.rest)}});
}

std::string menu_json(const MenuRecord& m) {
  return json_object({{"record", std::to_string(m.record)},
                      {"name", name_of(m.name_field)},
                      {"variant", variant_of(m.name_field)},
                      {"text", json_text(m.text)}});
}

std::string entry_json(const EntryRecord& e) {
  return json_object({{"record", std::to_string(e.record)},
                      {"name", name_of(e.name_field)},
                      {"variant", variant_of(e.name_field)},
                      {"kind", json_number(e.kind)},
                      {"source", json_number(e.source)}});
}

std::string stray_json(const StrayRecord& s) {
  return json_object({{"file", json_string(s.extension)},
                      {"record", std::to_string(s.record)},
                      {"why", json_string(s.why)},
                      {"bytes", json_text(s.bytes)}});
}

std::string dump_json(const SetImage& image) {
  const SetView view = view_set(image);
  std::vector<std::pair<std::string, std::string>> files;
  for (const MemberImage& m : image.members) {
    std::vector<std::pair<std::string, std::string>> file = {{"name", json_string(m.name)}};
    if (!m.present) {
      file.emplace_back("missing", "true");
    } else {
      file.emplace_back("bytes", std::to_string(m.size));
      file.emplace_back("records", std::to_string(m.records.size()));
      const HeaderCount* header = m.extension == "b02"   ? &view.command_count
                                  : m.extension == "b03" ? &view.menu_count
                                  : m.extension == "b05" ? &view.entry_count
                                                         : nullptr;
      if (header != nullptr) {
        file.emplace_back("count", header->present ? json_number(header->count) : "null");
      }
      if (m.cut) file.emplace_back("cut", std::to_string(m.cut->size()));
    }
    files.emplace_back(m.extension, json_object(file));
  }
  std::vector<std::string> applications, commands, menus, entries, strays;
  for (const ApplicationRecord& a : view.applications)
    applications.push_back(application_json(a, view));
  for (const CommandRecord& c : view.commands) commands.push_back(command_json(c));
  for (const MenuRecord& m : view.menus) menus.push_back(menu_json(m));
  for (const EntryRecord& e : view.entries) entries.push_back(entry_json(e));
  for (const StrayRecord& s : view.strays) strays.push_back(stray_json(s));
  return json_object({{"base", json_string(image.base)},
                      {"files", json_object(files)},
                      {"applications", json_array(applications)},
                      {"commands", json_array(commands)},
                      {"menus", json_array(menus)},
                      {"index", json_array(entries)},
                      {"strays", json_array(strays)}});
}

}  // namespace kitprune::kitset
