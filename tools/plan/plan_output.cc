// The plan as kitset shows it: one line an item, or one JSON object.
#include <string>
#include <vector>

#include "output/text_escape.h"
#include "plan/set_plan.h"
#include "reading/set_json.h"

namespace kitprune::kitset {

std::vector<std::string> plan_lines(const Plan& plan) {
  std::vector<std::string> lines;
  if (plan.completes_earlier) lines.emplace_back("completes earlier-replacement");
  for (const PlannedApplication& a : plan.applications) {
    lines.push_back("app record=" + std::to_string(a.record) + " number=" + number_text(a.number) +
                    " name=" + quoted(a.name));
  }
  for (const PlannedCommand& c : plan.commands) {
    lines.push_back("cmd record=" + std::to_string(c.record) + " name=" + quoted(c.name) +
                    " kind=" + number_text(c.kind) + " app=" + number_text(c.application));
  }
  for (const PlannedDrop& d : plan.dropped) {
    lines.push_back("drops " + d.file + " record=" + std::to_string(d.record) + " why=" + d.why);
  }
  // An answer is shown as it was given, blanks and all: a blank answer is no empty one.
  for (const std::string& name : plan.not_found) {
    lines.push_back("not-found name=" + quoted_bytes(name));
  }
  for (const std::string& name : plan.not_asked) {
    lines.push_back("not-asked name=" + quoted_bytes(name));
  }
  for (const std::string& line : plan.failure) lines.push_back("run-fails " + quoted(line));
  lines.push_back(std::string("writes ") + (plan.writes ? "yes" : "no"));
  if (!plan.writes)
    lines.push_back(std::string("leaves ") + (plan.unchanged ? "unchanged" : "changed"));
  lines.push_back("index entries=" + std::to_string(plan.index_entries));
  for (const std::string& line : plan.report) lines.push_back("report " + quoted(line));
  return lines;
}

std::string plan_json(const Plan& plan) {
  const auto array = [](const auto& items, const auto& write) {
    std::string out = "[";
    for (const auto& item : items) {
      if (out.size() > 1) out.push_back(',');
      write(&out, item);
    }
    return out + "]";
  };
  const auto bytes = [](std::string* out, const std::string& s) { append_json_string(out, s); };
  // The members apart, as one reads them.
  std::string out = "{\"applications\":";
  out += array(plan.applications, [](std::string* o, const PlannedApplication& a) {
    JsonObject(o)
        .integer("record", static_cast<long long>(a.record))
        .number("number", a.number)
        .text("name", a.name)
        .close();
  });
  out += ", \"commands\":";
  out += array(plan.commands, [](std::string* o, const PlannedCommand& c) {
    JsonObject(o)
        .integer("record", static_cast<long long>(c.record))
        .text("name", c.name)
        .number("kind", c.kind)
        .number("app", c.application)
        .close();
  });
  out += ", \"not_found\":" + array(plan.not_found, bytes);
  out += ", \"writes\":" + std::string(plan.writes ? "true" : "false");
  out += ", \"index_entries\":" + std::to_string(plan.index_entries);
  out += ", \"ambiguous_report\":" + array(plan.report, bytes);
  out += ", \"not_asked\":" + array(plan.not_asked, bytes);
  out += ", \"dropped\":";
  out += array(plan.dropped, [](std::string* o, const PlannedDrop& d) {
    JsonObject(o)
        .string("file", d.file)
        .integer("record", static_cast<long long>(d.record))
        .string("why", d.why)
        .close();
  });
  out += ", \"failure\":" + array(plan.failure, bytes);
  out += ", \"ambiguous\":" + ambiguous_pairs_json(plan.report);
  out += ", \"completes_earlier_replacement\":" +
         std::string(plan.completes_earlier ? "true" : "false");
  return out + "}";
}

}  // namespace kitprune::kitset
