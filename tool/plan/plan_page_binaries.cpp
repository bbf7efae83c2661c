// SPDX-License-Identifier: MIT
// Across the fleet, per binary: the db entry that verifies it, the update entry that hits it and
// the machines that hold it; and the binaries to update first.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plan_page_parts.hpp"
#include "tool/text/html_text.hpp"

namespace imagegate::plan_page {
namespace {

struct Binary {
  std::string image;
  std::string sha256;
  std::vector<std::string> verifiedBy;
  std::vector<std::string> hitBy;
  std::vector<std::string> machines;
};

void AddOnce(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  for (const std::string& present : list) {
    if (present == text) return;
  }
  list.push_back(text);
}

// In the order the machines first show them; one binary is one path with one content.
std::vector<Binary> FleetBinaries(const Json& document) {
  std::vector<Binary> binaries;
  std::map<std::pair<std::string, std::string>, size_t> index;
  auto binaryOf = [&](const Json& image) -> Binary& {
    auto key = std::make_pair(Field(image, "image"), Field(image, "sha256"));
    auto [at, added] = index.emplace(key, binaries.size());
    if (added) binaries.push_back({key.first, key.second, {}, {}, {}});
    return binaries[at->second];
  };
  for (const Json& machine : Items(document, "machines")) {
    const std::string name = Field(machine, "name");
    const Json* before = Member(machine, "before");
    if (before != nullptr) {
      for (const Json& image : Items(*before, "images")) {
        Binary& binary = binaryOf(image);
        AddOnce(binary.machines, name);
        AddOnce(binary.verifiedBy, EntryText(Member(image, "verified_by"), "db"));
      }
    }
    for (const Json& step : Items(machine, "steps")) {
      for (const Json& image : Items(step, "images")) {
        Binary& binary = binaryOf(image);
        AddOnce(binary.machines, name);
        if (Field(image, "change") != "newly_refused") continue;
        const Json* planStep = PlanStep(document, Field(step, "step"));
        const Json& named = planStep != nullptr ? *planStep : step;
        const std::string entry = EntryText(Member(image, "refused_by"), Field(named, "variable"));
        AddOnce(binary.hitBy, StepName(named) + (entry.empty() ? "" : ": " + entry));
      }
    }
  }
  return binaries;
}

std::string Lines(const std::vector<std::string>& texts, const char* none) {
  if (texts.empty()) return std::string("<span class=\"none\">") + none + "</span>";
  std::string cell;
  for (const std::string& text : texts) cell += (cell.empty() ? "" : "<br>") + HtmlText(text);
  return cell;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace

std::string BinariesTable(const Json& document) {
  std::string table =
      "<table id=\"binaries\">\n<colgroup><col class=\"image\"><col class=\"sha\"><col class=\"entry\">"
      "<col class=\"entry\"><col class=\"holders\"></colgroup>\n<thead><tr><th>Binary</th><th>SHA-256</th>"
      "<th>Verified by</th><th>Hit by</th><th>Machines</th></tr></thead>\n<tbody>\n";
  for (const Binary& binary : FleetBinaries(document)) {
    table += std::string("<tr class=\"binary ") + (binary.hitBy.empty() ? "kept" : "hit") + "\">";
    table += "<td class=\"image\">" + HtmlText(binary.image) + "</td>";
    table += "<td class=\"sha\" title=\"" + HtmlText(binary.sha256) + "\">" + HtmlText(binary.sha256.substr(0, 16)) + "</td>";
    table += "<td class=\"verified-by\">" + Lines(binary.verifiedBy, "not verified") + "</td>";
    table += "<td class=\"hit-by\">" + Lines(binary.hitBy, "no step") + "</td>";
    table += "<td class=\"holders\">" + HtmlText(Joined(binary.machines)) + "</td></tr>\n";
  }
  return table + "</tbody></table>\n";
}

std::string UpdateFirstList(const Json& document) {
  std::vector<std::pair<std::string, std::vector<std::string>>> advice;
  for (const Json& machine : Items(document, "machines")) {
    for (const Json& finding : Items(machine, "findings")) {
      if (Field(finding, "kind") != "update_first") continue;
      const std::string text = Field(finding, "text");
      auto same = advice.begin();
      while (same != advice.end() && same->first != text) ++same;
      if (same == advice.end()) same = advice.insert(advice.end(), {text, {}});
      AddOnce(same->second, Field(machine, "name"));
    }
  }
  if (advice.empty()) return "<p class=\"none\">Nothing to update first.</p>\n";
  std::string list = "<ol id=\"update-first\">\n";
  for (const auto& [text, machines] : advice) {
    list += "<li>" + HtmlText(text) + " <span class=\"holders\">(" + HtmlText(Joined(machines)) + ")</span></li>\n";
  }
  return list + "</ol>\n";
}

}  // namespace imagegate::plan_page
