// SPDX-License-Identifier: MIT
// The boot engine: a scenario's platform built from the simulated platform's pieces, the driver
// started through its entry point, and each step acted out as the DXE core or the boot manager
// would, with what the step caused collected from the platform's side only.
#include "scenario_engine.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "driver/dispatch/firmware_services.hpp"
#include "platform/dxe/host_machine.hpp"
#include "platform/inputs/input_file.hpp"
#include "tool/scenario/scenario_checks.hpp"
#include "tool/scenario/scenario_expectations.hpp"
#include "tool/scenario/scenario_run.hpp"
#include "tool/scenario/scenario_steps.hpp"
#include "tool/scenario/scenario_summary.hpp"
#include "tool/text/status_names.hpp"

namespace imagegate {

namespace {

using namespace scenario;

// The run whose steps are under way and the sink of its report, for the halt, which never
// returns to the step's caller.
ScenarioRun* ActiveRun = nullptr;
const ScenarioReportSink* ActiveSink = nullptr;

void EndSteps() {
  ActiveRun = nullptr;
  ActiveSink = nullptr;
  SetSpinHook(nullptr);
}

// Refuses a scenario whose shape is wrong before anything of it is built.
void CheckShape(const json& scenario) {
  OnlyMembers(scenario, {"name", "description", "platform", "steps"}, "the scenario");
  const json platform = scenario.value("platform", json::object());
  if (!platform.is_object()) Fail("\"platform\" must be an object");
  const json services = platform.value("services", json::object());
  const std::string stepProblem = CheckScenarioSteps(
      scenario.value("steps", json::array()),
      {.measurement = Flag(services, "measurement", true), .connectPolicy = services.contains("connect_policy")});
  if (!stepProblem.empty()) Fail(stepProblem);
}

// The driver halts the boot and never returns: the report ends at the halting step, and the
// process ends with the sink's status.
void OnHalt() {
  ScenarioRun* run = ActiveRun;
  const ScenarioReportSink* sink = ActiveSink;
  if (run == nullptr) std::_Exit(3);
  EndSteps();
  json& entry = run->report["steps"][run->current];
  entry["halt"] = true;
  run->report["halted"] = true;
  CollectEffects(run->platform, run->seen, entry);
  // The step's own expectations, with the halt now known.
  const json steps = run->scenario.value("steps", json::array());
  const size_t index = run->current - 1;  // step 0 is the start
  if (index < steps.size()) {
    try {
      CheckExpectations(entry, steps[index].value("expect", json::object()), EFI_SUCCESS);
    } catch (const ScenarioError&) {
    }
  }
  for (size_t later = index + 1; later < steps.size(); ++later) {
    run->report["steps"].push_back(NotRunEntry(steps[later], run->report["steps"].size(), run->current));
  }
  FinishReport(*run);
  const int status = (*sink)(run->report);
  std::fflush(nullptr);
  std::_Exit(status);
}

// Starts the driver through its entry point, reported as step 0; nothing when it cannot be loaded.
bool StartDriver(ScenarioRun& run, const DriverChoice& driver, const ScenarioPlatformHooks& hooks, std::string& error) {
  Firmware& firmware = run.platform.firmware;
  json& start = BeginStep(run, json{{"do", "start-driver"}}, "start the imagegate driver through its entry point");
  std::string loadError;
  if (hooks.beforeDriver) hooks.beforeDriver(firmware);
  const std::optional<StartedDriver> started = StartChosenDriver(firmware, driver, loadError);
  if (!started) {
    error = loadError;
    return false;
  }
  run.report["driver"] = started->identity;
  // Device paths are shown by the built-in text code, which allocates through its own copy of
  // the tables; a loaded driver file keeps its copy inside the loaded image.
  if (!driver.file.empty()) KeepSystemTables(firmware.DriverImageHandle(), firmware.SystemTable());
  start["status"] = StatusName(started->status);
  FinishStep(run, start, json::object(), started->status);
  return true;
}

int Run(ScenarioRun& run, const DriverChoice& driver, const ScenarioReportSink& sink, const ScenarioPlatformHooks& hooks,
        std::string& error) {
  const json& scenario = run.scenario;
  run.report = {{"name", scenario.value("name", "")},
                {"description", scenario.value("description", "")},
                {"steps", json::array()}};
  CheckShape(scenario);
  BuildPlatform(run.platform, scenario.value("platform", json::object()), run.files);
  if (!StartDriver(run, driver, hooks, error)) return 2;

  ActiveRun = &run;
  ActiveSink = &sink;
  SetSpinHook(OnHalt);
  for (const json& step : scenario.value("steps", json::array())) RunStep(run, step);
  EndSteps();
  if (hooks.afterSteps) hooks.afterSteps(run.platform.firmware);
  FinishReport(run);
  return sink(run.report);
}

}  // namespace

ScenarioFileSource DirectoryFileSource(const std::string& directory) {
  return [directory](const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
    const std::string path = !name.empty() && name[0] == '/' ? name : directory + "/" + name;
    std::string reason;
    if (ReadInputFile(path, InputKind::ScenarioFile, &bytes, &reason)) return true;
    error = path + ": " + reason;
    return false;
  };
}

int RunScenario(const nlohmann::json& scenario, const ScenarioFileSource& files, const DriverChoice& driver,
                const ScenarioReportSink& sink, std::string& error, const ScenarioPlatformHooks& hooks) {
  try {
    if (!scenario.is_object()) Fail("a scenario is a JSON object");
    ScenarioRun run(scenario, files);
    // A step that throws leaves the halt hook pointing at a run that is gone.
    struct StepsEnd {
      ~StepsEnd() {
        if (ActiveRun != nullptr) EndSteps();
      }
    } end;
    return Run(run, driver, sink, hooks, error);
  } catch (const ScenarioError& problem) {
    error = problem.what();
  } catch (const nlohmann::json::exception& problem) {
    error = std::string("the scenario has a value of the wrong kind: ") + problem.what();
  }
  return 2;
}

bool ScenarioExpectationsMet(const nlohmann::json& report) {
  return report.contains("summary") && report["summary"]["unmet"].get<size_t>() == 0 &&
         report["summary"].value("platform_misuse", nlohmann::json::array()).empty();
}

}  // namespace imagegate
