// SPDX-License-Identifier: MIT

#include "scenario_run.hpp"

#include "tool/scenario/scenario_expectations.hpp"

namespace imagegate::scenario {

json& BeginStep(ScenarioRun& run, const json& step, const std::string& what) {
  run.seen = MarkEffects(run.platform);
  json entry = {{"step", run.report["steps"].size()}, {"do", step.value("do", "")}, {"what", what}};
  if (step.contains("say")) entry["say"] = step["say"];
  run.report["steps"].push_back(entry);
  run.current = run.report["steps"].size() - 1;
  return run.report["steps"][run.current];
}

void FinishStep(ScenarioRun& run, json& entry, const json& step, EFI_STATUS status) {
  CollectEffects(run.platform, run.seen, entry);
  CheckExpectations(entry, step.value("expect", json::object()), status);
}

}  // namespace imagegate::scenario
