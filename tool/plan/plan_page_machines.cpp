// SPDX-License-Identifier: MIT
// The machines table: a row per machine, a column per step, each cell what that step does to it.

#include <string>
#include <vector>

#include "plan_page_parts.hpp"
#include "tool/text/html_text.hpp"

namespace imagegate::plan_page {
namespace {

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a risk finding adds to its step's cell; a blocked step already says so by its result.
std::string FindingLabel(const Json& finding) {
  const std::string kind = Field(finding, "kind");
  if (kind == "blocked") return {};
  if (kind == "stops_boot_entry") return "stops " + Field(finding, "entry");
  if (kind == "stops_binary") return "stops " + BaseName(Field(finding, "image"));
  if (kind == "option_rom_at_risk") return "stops ROM " + BaseName(Field(finding, "image"));
  if (kind == "over_nv_budget") return "over budget";
  return kind;
}

std::string ResultLabel(const std::string& result) { return result == "nothing_new" ? "nothing new" : result; }

// An id holds no white space; the name is otherwise kept as it is (escaped).
std::string MachineId(const std::string& name) {
  std::string id = "machine-";
  for (const char c : name) id += (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') ? '_' : c;
  return HtmlText(id);
}

std::string StepCell(const Json& machine, const Json& planStep) {
  const std::string number = Field(planStep, "step");
  const Json* found = nullptr;
  for (const Json& step : Items(machine, "steps")) {
    if (Field(step, "step") == number) found = &step;
  }
  if (found == nullptr) return "<td class=\"step unreadable\">not read</td>";
  const std::string result = Field(*found, "result");
  std::string classes = "step " + ClassName(result);
  std::string labels = "<span class=\"result\">" + HtmlText(ResultLabel(result)) + "</span>";
  for (const Json& finding : Items(machine, "findings")) {
    if (Field(finding, "severity") != "risk" || Field(finding, "step") != number) continue;
    const std::string label = FindingLabel(finding);
    if (label.empty()) continue;
    classes += " " + ClassName(Field(finding, "kind"));
    labels += "<br><span class=\"finding\">" + HtmlText(label) + "</span>";
  }
  return "<td class=\"" + classes + "\">" + labels + "</td>";
}

std::string ModeNote(const std::string& mode) {
  if (mode == "setup") return "setup mode";
  if (mode == "secure_boot_off") return "Secure Boot off";
  return {};
}

std::string MachineRow(const Json& machine, const Json& planSteps) {
  const std::string name = Field(machine, "name");
  const std::string classification = Field(machine, "classification");
  std::string row = "<tr id=\"" + MachineId(name) + "\" class=\"" + ClassName(classification) + "\">";
  row += "<th scope=\"row\" class=\"name\">" + HtmlText(name);
  const std::string host = Field(machine, "host");
  if (!host.empty() && host != name) row += "<div class=\"host\">" + HtmlText(host) + "</div>";
  row += "</th><td class=\"classification\">" + HtmlText(classification == "at_risk" ? "at risk" : classification);
  const std::string mode = ModeNote(Field(machine, "mode"));
  if (!mode.empty()) row += "<div class=\"mode\">" + mode + "</div>";
  row += "</td>";
  for (const Json& step : planSteps) row += StepCell(machine, step);
  row += "<td class=\"findings\"><ul>";
  const std::string error = Field(machine, "error");
  if (!error.empty()) row += "<li class=\"error\">" + HtmlText(error) + "</li>";
  for (const Json& finding : Items(machine, "findings")) {
    // What to update first has a list of its own, across the fleet.
    if (Field(finding, "kind") == "update_first") continue;
    row += "<li class=\"" + ClassName(Field(finding, "severity")) + "\">" + Escaped(finding, "text") + "</li>";
  }
  return row + "</ul></td></tr>\n";
}

}  // namespace

std::string MachinesTable(const Json& document) {
  const Json& steps = Items(document, "steps");
  std::string table = "<table id=\"machines\">\n<colgroup><col class=\"name\"><col class=\"classification\">";
  for (size_t k = 0; k < steps.size(); ++k) table += "<col class=\"step\">";
  table += "<col class=\"findings\"></colgroup>\n<thead><tr><th>Machine</th><th>Result</th>";
  for (const Json& step : steps) {
    table += "<th title=\"" + Escaped(step, "file") + "\">" + HtmlText(StepName(step)) + "</th>";
  }
  table += "<th>Findings</th></tr></thead>\n<tbody>\n";
  for (const Json& machine : Items(document, "machines")) table += MachineRow(machine, steps);
  return table + "</tbody></table>\n";
}

}  // namespace imagegate::plan_page
