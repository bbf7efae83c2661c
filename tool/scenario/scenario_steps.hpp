// SPDX-License-Identifier: MIT
// Each step of a scenario acted out as the DXE core or the boot manager would.
#pragma once

#include "tool/scenario/scenario_run.hpp"

namespace imagegate::scenario {

// Runs the step and adds its entry to the report. The steps' shape was checked before the
// driver started.
void RunStep(ScenarioRun& run, const json& step);

}  // namespace imagegate::scenario
