// SPDX-License-Identifier: MIT

#include "scenario_summary.hpp"

#include "tool/scenario/scenario_records.hpp"
#include "tool/text/text_encoding.hpp"

namespace imagegate::scenario {

void FinishReport(ScenarioRun& run) {
  Firmware& firmware = run.platform.firmware;
  json& report = run.report;
  report["execution_info"] = ExecutionInfoJson(firmware);
  report["console"] = Utf8FromUtf16(firmware.Terminal().Output());
  json codes = json::array();
  for (const StatusCodeReport& code : firmware.StatusCodes()) codes.push_back(StatusCodeJson(code));
  report["status_codes"] = codes;
  size_t expectations = 0, failed = 0, notRun = 0;
  for (const json& step : report["steps"]) {
    notRun += step.value("not_run", false) ? 1 : 0;
    for (const json& expectation : step.value("expectations", json::array())) {
      ++expectations;
      failed += expectation["met"].get<bool>() ? 0 : 1;
    }
  }
  // A driver that misuses the platform (frees what it never got, waits for ever) fails the run.
  json misuse = json::array();
  for (const std::string& what : firmware.Misuse()) misuse.push_back(what);
  report["summary"] = {{"steps", report["steps"].size()}, {"expectations", expectations}, {"unmet", failed},
                       {"halted", report.value("halted", false)}, {"not_run", notRun}, {"platform_misuse", misuse}};
}

}  // namespace imagegate::scenario
