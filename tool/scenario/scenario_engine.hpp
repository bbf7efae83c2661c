// SPDX-License-Identifier: MIT
// The boot engine behind `imagegate boot` and `imagegate demo`: builds a simulated platform from
// a scenario (JSON), starts the driver, acts as the DXE core step by step, and reports what each
// step did and whether it met the results the scenario expects.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool/commands/driver_choice.hpp"

namespace imagegate {

class Firmware;

// Gives the bytes of a file a scenario names (an image or a database input), or false with a
// message. Scenario files name files relative to themselves; the demo's come from the binary.
using ScenarioFileSource = std::function<bool(const std::string& name, std::vector<uint8_t>& bytes, std::string& error)>;

// Reads files relative to a directory.
ScenarioFileSource DirectoryFileSource(const std::string& directory);

// Called once with the finished report, also when the driver halts the boot (the process then
// ends with the status the callback returns, as the driver never gives control back).
using ScenarioReportSink = std::function<int(const nlohmann::json& report)>;

// A test's hands on the platform a scenario runs on: called once it is built, just before the
// driver starts (to arm injected failures, say), and once after the last step, before the report
// is handed to the sink (to inspect what the driver left).
struct ScenarioPlatformHooks {
  std::function<void(Firmware&)> beforeDriver;
  std::function<void(Firmware&)> afterSteps;
};

// Runs the scenario and hands the report to sink; returns what sink returns. A scenario that
// cannot be run as written (a missing field, an unknown step, an unreadable file) gives 2 and an
// error message, and sink is not called.
int RunScenario(const nlohmann::json& scenario, const ScenarioFileSource& files, const DriverChoice& driver,
                const ScenarioReportSink& sink, std::string& error, const ScenarioPlatformHooks& hooks = {});

// True when every expectation of the report was met.
bool ScenarioExpectationsMet(const nlohmann::json& report);

// The report as text: one section per step, with the narration when the scenario carries it.
void PrintScenarioReport(const nlohmann::json& report, std::ostream& out);

}  // namespace imagegate
