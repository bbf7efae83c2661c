// SPDX-License-Identifier: MIT
#include "plan_text.hpp"

#include <map>
#include <utility>
#include <vector>

#include "tool/text/output_text.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

// "2 (db) and 3 (dbx)", "1 (KEK)".
std::string StepList(const std::vector<std::string>& steps) {
  std::string text;
  for (size_t index = 0; index < steps.size(); ++index) {
    text += (index == 0 ? "" : index + 1 == steps.size() ? " and " : ", ") + steps[index];
  }
  return text;
}

std::string BlockedLine(const json& machine) {
  std::vector<std::string> blocked;
  std::vector<std::string> stillApply;
  bool kekBlocked = false;
  for (const json& finding : machine["findings"]) {
    if (finding["kind"] != "blocked") continue;
    blocked.push_back(std::to_string(finding["step"].get<int>()) + " (" + finding["variable"].get<std::string>() + ")");
    kekBlocked = kekBlocked || finding["variable"] == "KEK";
  }
  if (blocked.empty()) return "";
  std::string line = "blocked at step" + std::string(blocked.size() == 1 ? " " : "s ") + StepList(blocked);
  if (!kekBlocked) return line;
  for (const json& step : machine["steps"]) {
    if (step["result"] != "blocked") stillApply.push_back(std::to_string(step["step"].get<int>()));
  }
  if (!stillApply.empty()) {
    line += "; step" + std::string(stillApply.size() == 1 ? " " : "s ") + StepList(stillApply) + " still apply under its old KEK";
  }
  return line;
}

// Each binary that relies on a db certificate near its end, once, with the machines that hold it.
std::string UpdateFirstText(const json& machines) {
  std::vector<std::pair<std::string, std::string>> binaries;  // image, why; in the order first met
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> holders;
  for (const json& machine : machines) {
    for (const json& finding : machine["findings"]) {
      if (finding["kind"] != "update_first") continue;
      const std::string subject = finding["entry"]["subject"];
      const std::string why = "verified only by " + subject + " (" + finding["entry"]["expiry"].get<std::string>() +
                              ", " + finding["entry"]["not_after"].get<std::string>().substr(0, 10) + ")";
      const auto key = std::make_pair(finding["image"].get<std::string>(), why);
      if (holders[key].empty()) binaries.push_back(key);
      holders[key].push_back(machine["name"]);
    }
  }
  if (binaries.empty()) return "";
  std::string text = "\nWhat to update first:\n";
  for (const auto& key : binaries) {
    std::string names;
    for (const std::string& name : holders[key]) names += (names.empty() ? "" : ", ") + TerminalText(name);
    text += "  " + TerminalText(key.first) + " (" + names + "): " + key.second + "\n";
  }
  return text;
}

}  // namespace

std::string MachineLine(const json& machine) {
  const std::string name = TerminalText(machine["name"].get<std::string>());
  const std::string classification = machine["classification"];
  if (classification == "unreadable") return name + ": unreadable: " + TerminalText(machine["error"].get<std::string>()) + "\n";
  if (classification == "safe") {
    if (machine["mode"] != "user") {
      for (const json& finding : machine["findings"]) {
        if (finding["kind"] == "not_enforcing") return name + ": safe (" + finding["text"].get<std::string>() + ")\n";
      }
    }
    std::string results;
    for (const json& step : machine["steps"]) results += (results.empty() ? "" : ", ") + step["result"].get<std::string>();
    const size_t count = machine["steps"].size();
    return name + ": safe at every step (" + std::to_string(count) + (count == 1 ? " step: " : " steps: ") + results + ")\n";
  }
  std::vector<std::string> parts;
  if (std::string blocked = BlockedLine(machine); !blocked.empty()) parts.push_back(blocked);
  size_t other = 0;
  for (const json& finding : machine["findings"]) {
    other += finding["severity"] == "risk" && finding["kind"] != "blocked" ? 1 : 0;
  }
  for (const json& finding : machine["findings"]) {
    if (finding["severity"] != "risk" || finding["kind"] == "blocked") continue;
    parts.push_back(finding["text"].get<std::string>());
    break;
  }
  if (other > 1) parts.push_back(std::to_string(other - 1) + " more");
  std::string line = name + ": at risk: ";
  for (size_t index = 0; index < parts.size(); ++index) line += (index == 0 ? "" : "; ") + parts[index];
  return line + "\n";
}

std::string PlanDetails(const json& machines) {
  size_t safe = 0, atRisk = 0, unreadable = 0;
  for (const json& machine : machines) {
    const std::string classification = machine["classification"];
    safe += classification == "safe";
    atRisk += classification == "at_risk";
    unreadable += classification == "unreadable";
  }
  std::string text = std::to_string(machines.size()) + (machines.size() == 1 ? " machine: " : " machines: ") +
                     std::to_string(safe) + " safe, " + std::to_string(atRisk) + " at risk, " +
                     std::to_string(unreadable) + " unreadable\n";
  for (const json& machine : machines) {
    if (machine["classification"] != "at_risk") continue;
    text += "\n" + TerminalText(machine["name"].get<std::string>()) + ":\n";
    for (const json& finding : machine["findings"]) text += "  " + TerminalText(finding["text"].get<std::string>()) + "\n";
  }
  return text + UpdateFirstText(machines);
}

}  // namespace imagegate
