// SPDX-License-Identifier: MIT
#include "plan_command.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "tool/plan/judgement_cache.hpp"
#include "tool/plan/machine_folder.hpp"
#include "tool/plan/machine_plan.hpp"
#include "tool/plan/plan_page.hpp"
#include "tool/plan/plan_steps.hpp"
#include "tool/plan/plan_text.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/run_record.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

std::string UtcText(std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

json Summary(const json& machines) {
  size_t safe = 0, atRisk = 0, unreadable = 0, notEnforcing = 0;
  for (const json& machine : machines) {
    safe += machine["classification"] == "safe";
    atRisk += machine["classification"] == "at_risk";
    unreadable += machine["classification"] == "unreadable";
    notEnforcing += machine["mode"].is_string() && machine["mode"] != "user";
  }
  return {{"machines", machines.size()}, {"safe", safe}, {"at_risk", atRisk}, {"unreadable", unreadable},
          {"not_enforcing", notEnforcing}};
}

// The page, rendered from the document as it was printed.
bool WritePage(const std::string& path, const std::string& document, std::ostream& err) {
  std::ofstream page(path, std::ios::binary | std::ios::trunc);
  page << RenderPlanPage(nlohmann::json::parse(document, nullptr, true, false));
  page.close();
  if (!page) {
    err << "imagegate plan: --html " << TerminalText(path) << ": cannot be written\n";
    return false;
  }
  return true;
}

}  // namespace

int RunPlan(const PlanOptions& options, const DriverChoice& driver, std::time_t now, std::ostream& out,
            std::ostream& err) {
  std::vector<PlanStep> steps;
  std::string error;
  RunRecord run;
  run.Driver(ChosenDriverIdentity(driver));
  for (const std::string& folder : options.machines) run.Folder("machine", folder);
  if (!ReadPlanSteps(options.updates, &steps, &run, &error)) {
    err << "imagegate plan: " << TerminalText(error) << "\n";
    return 2;
  }
  JudgementCache cache(driver);
  FileDigests digests;
  const PlanSettings settings{options.nvBudget, now};
  json machines = json::array();
  for (const std::string& folder : options.machines) {
    MachineFolder machine;
    std::optional<json> record;
    if (!ReadMachineFolder(folder, &machine, &error)) {
      record = UnreadableMachine(folder, error);
    } else if (!(record = PlanMachine(machine, steps, settings, cache, digests, &error))) {
      record = UnreadableMachine(folder, error);
    }
    if (!options.json) out << MachineLine(*record) << std::flush;
    if (!options.json && options.html.empty()) {
      // The text needs no image records once the line is out: memory stays flat in the machines.
      record->erase("before");
      for (json& step : (*record)["steps"]) step.erase("images");
    }
    machines.push_back(std::move(*record));
  }
  const json summary = Summary(machines);
  if (options.json || !options.html.empty()) {
    json stepRecords = json::array();
    for (const PlanStep& step : steps) stepRecords.push_back(StepRecord(step));
    const std::string document = JsonDocumentText(run, {{"generated", UtcText(now)},
                                                        {"nv_budget", options.nvBudget ? json(*options.nvBudget) : json(nullptr)},
                                                        {"steps", stepRecords},
                                                        {"summary", summary},
                                                        {"machines", machines}});
    if (options.json) out << document << "\n";
    if (!options.html.empty() && !WritePage(options.html, document, err)) return 2;
  }
  if (!options.json) out << PlanDetails(machines);
  for (const json& machine : machines) {
    if (machine["classification"] == "unreadable") {
      err << "imagegate plan: " << TerminalText(machine["folder"].get<std::string>()) << ": "
          << TerminalText(machine["error"].get<std::string>()) << "\n";
    }
  }
  if (summary["unreadable"].get<size_t>() != 0) return 2;
  return summary["safe"].get<size_t>() == machines.size() ? 0 : 1;
}

}  // namespace imagegate
