// SPDX-License-Identifier: MIT
// The demo: the embedded scenario, with its files served from the binary, through the boot engine.
#include "demo_command.hpp"

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "tool/scenario/demo_files.hpp"
#include "tool/text/output_text.hpp"
#include "tool/scenario/scenario_engine.hpp"

namespace imagegate {

namespace {

bool ReadEmbedded(const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
  for (const EmbeddedFile& file : DemoFiles()) {
    if (name == file.name) {
      bytes.assign(file.bytes, file.bytes + file.size);
      return true;
    }
  }
  error = name + " is not among the demo's embedded files";
  return false;
}

}  // namespace

int RunDemo(const DemoOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err) {
  const EmbeddedFile text = DemoScenarioText();
  const nlohmann::json scenario = nlohmann::json::parse(text.bytes, text.bytes + text.size);
  const ScenarioReportSink sink = [&](const nlohmann::json& report) {
    if (options.json) {
      // The scenario and its files are built into this program: the version names them.
      RunRecord run;
      if (report.contains("driver")) run.Driver(report["driver"]);
      out << JsonDocumentText(run, nlohmann::ordered_json(report)) << "\n";
    } else {
      PrintScenarioReport(report, out);
      if (!ScenarioExpectationsMet(report)) {
        out << "\nThe driver did not answer as this demo narrates: the lines marked UNMET show where.\n";
      }
    }
    out.flush();
    return ScenarioExpectationsMet(report) ? 0 : 1;
  };
  std::string error;
  const int status = RunScenario(scenario, ReadEmbedded, driver, sink, error);
  if (!error.empty()) err << "imagegate demo: " << error << "\n";
  return status;
}

}  // namespace imagegate
