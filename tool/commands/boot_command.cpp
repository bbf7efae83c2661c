// SPDX-License-Identifier: MIT
// Reads the scenario file, runs it through the boot engine with files named relative to the
// scenario, and prints the report.
#include "boot_command.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/inputs/input_file.hpp"
#include "tool/scenario/scenario_engine.hpp"
#include "tool/text/output_text.hpp"

namespace imagegate {

int RunBoot(const BootOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile(options.scenario, InputKind::Scenario, &bytes, &reason)) {
    err << "imagegate boot: " << TerminalText(options.scenario) << ": " << reason << "\n";
    return 2;
  }
  nlohmann::json scenario;
  try {
    scenario = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::parse_error& problem) {
    err << "imagegate boot: " << TerminalText(options.scenario) << ": is not JSON: " << problem.what() << "\n";
    return 2;
  }
  RunRecord run;
  run.File("scenario", options.scenario, bytes);
  const size_t slash = options.scenario.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : options.scenario.substr(0, slash);
  const ScenarioReportSink sink = [&](const nlohmann::json& report) {
    if (options.json) {
      if (report.contains("driver")) run.Driver(report["driver"]);
      out << JsonDocumentText(run, nlohmann::ordered_json(report)) << "\n";
    } else {
      PrintScenarioReport(report, out);
    }
    out.flush();
    return ScenarioExpectationsMet(report) ? 0 : 1;
  };
  std::string error;
  const int status = RunScenario(scenario, DirectoryFileSource(directory), driver, sink, error);
  if (!error.empty()) err << "imagegate boot: " << TerminalText(options.scenario) << ": " << TerminalText(error) << "\n";
  return status;
}

}  // namespace imagegate
