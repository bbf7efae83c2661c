// SPDX-License-Identifier: MIT
// The end of a report: the whole execution-information table, console and status codes, and the
// summary of steps and expectations.
#pragma once

#include "tool/scenario/scenario_run.hpp"

namespace imagegate::scenario {

void FinishReport(ScenarioRun& run);

}  // namespace imagegate::scenario
