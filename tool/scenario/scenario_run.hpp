// SPDX-License-Identifier: MIT
// The state of one scenario's boot: its platform, what the DXE core keeps for the driver, and
// the report as it grows step by step.
#pragma once

#include <deque>
#include <string>

#include "tool/scenario/scenario_effects.hpp"
#include "tool/scenario/scenario_platform.hpp"

namespace imagegate::scenario {

struct ScenarioRun {
  ScenarioRun(const json& scenario, const ScenarioFileSource& files)
      : scenario(scenario), files(files), platform(scenario) {}

  const json& scenario;
  const ScenarioFileSource& files;
  ScenarioPlatform platform;
  // The images and paths handed to the driver, kept for as long as it may hold on to them.
  std::deque<Bytes> loaded;
  std::deque<Bytes> paths;
  UINT64 readyInterface = 0;
  json report;
  size_t current = 0;  // the step being run
  EffectsMark seen;    // where the platform's records stood when it began
};

// Adds the step's entry to the report and marks where the platform's records stand.
json& BeginStep(ScenarioRun& run, const json& step, const std::string& what);

// What the step caused, and its expectations checked against the status it returned.
void FinishStep(ScenarioRun& run, json& entry, const json& step, EFI_STATUS status);

}  // namespace imagegate::scenario
