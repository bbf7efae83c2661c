// SPDX-License-Identifier: MIT
// A scenario report as text: a heading per section, one block per step with the narration (why),
// the result, and what the step caused; then the execution-information table and a summary.
#include <ostream>
#include <string>

#include "scenario_engine.hpp"

namespace imagegate {

namespace {

using json = nlohmann::json;

// Console text, one output line per line, without the carriage returns.
void PrintConsole(const std::string& text, std::ostream& out, const char* indent) {
  std::string line;
  bool any = false;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      if (!line.empty()) out << indent << "| " << line << "\n";
      any = any || !line.empty();
      line.clear();
      continue;
    }
    line.push_back(c);
  }
  if (!line.empty()) out << indent << "| " << line << "\n";
}

// Text wrapped at word boundaries to lines of at most width characters (a longer word keeps its
// own line); lines after the first start with indent.
void PrintWrapped(const std::string& text, std::ostream& out, const std::string& indent, size_t width = 100) {
  size_t column = 0;
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!first && column + 1 + word.size() > width) {
      out << "\n" << indent;
      column = indent.size();
    } else if (!first) {
      out << ' ';
      ++column;
    }
    out << word;
    column += word.size() + (first ? indent.size() : 0);
    first = false;
  }
  out << "\n";
}

std::string Verdict(const json& step) {
  const std::string status = step.value("status", "");
  if (!step.contains("allowed")) return status;
  if (step["allowed"].get<bool>()) return "allowed (" + status + ")";
  std::string text = "refused (" + status + ")";
  if (step.contains("reason") && !step["reason"].get<std::string>().empty()) {
    text += ": " + step["reason"].get<std::string>();
  }
  return text;
}

// The first line goes where the caller put its label; the others under indent. The path is left
// out when it is the step's own, and the name when it only repeats the path's text.
void PrintEntry(const json& info, std::ostream& out, const char* indent, const std::string& stepPath = "") {
  const std::string path = info["device_path"].is_null() ? "" : info["device_path"]["text"].get<std::string>();
  const std::string name = info["name"].get<std::string>();
  out << info["action"].get<std::string>();
  if (!name.empty() && name != path) out << "  \"" << name << "\"";
  out << "\n";
  if (!path.empty() && path != stepPath) out << indent << "path: " << path << "\n";
  if (!info["signature"].is_null()) {
    const json& signature = info["signature"];
    const std::string type = signature["type"].get<std::string>();
    out << indent << "signature: " << type;
    if (signature.contains("subject")) {
      out << ", " << signature["subject"].get<std::string>();
    } else if (signature.contains("data") && type.rfind("EFI_CERT_SHA", 0) == 0) {
      // The whole digest is in the JSON report; its start is enough to tell digests apart here.
      const std::string digest = signature["data"].get<std::string>();
      out << ", image digest " << digest.substr(0, 16) << (digest.size() > 16 ? "..." : "");
    }
    out << "\n";
  }
}

}  // namespace

void PrintScenarioReport(const nlohmann::json& report, std::ostream& out) {
  if (!report.value("name", "").empty()) out << "Scenario: " << report["name"].get<std::string>() << "\n";
  if (!report.value("description", "").empty()) PrintWrapped(report["description"].get<std::string>(), out, "");
  if (report.contains("driver")) {
    const json& driver = report["driver"];
    out << "Driver: "
        << (driver.is_string() ? driver.get<std::string>()
                               : driver["path"].get<std::string>() + " (SHA-256 " + driver["sha256"].get<std::string>() + ")")
        << "\n";
  }
  for (const json& step : report["steps"]) {
    if (step.contains("say") && step["say"].is_object() && step["say"].contains("section")) {
      out << "\n== " << step["say"]["section"].get<std::string>() << " ==\n";
    }
    out << "\n[" << step["step"].get<size_t>() << "] " << step["what"].get<std::string>() << "\n";
    if (step.contains("say")) {
      const json& say = step["say"];
      const std::string why = say.is_string() ? say.get<std::string>() : say.value("why", "");
      if (!why.empty()) {
        out << "    why: ";
        PrintWrapped(why, out, "         ");
      }
    }
    if (step.contains("device_path")) out << "    path: " << step["device_path"].get<std::string>() << "\n";
    if (step.contains("status")) out << "    result: " << Verdict(step) << "\n";
    if (step.contains("verifying_db_entry") && !step["verifying_db_entry"].is_null()) {
      const json& entry = step["verifying_db_entry"];
      out << "    verified by the \"db\" entry at offset " << entry["offset"].get<uint32_t>() << ", "
          << entry["size"].get<uint32_t>() << " bytes";
      if (entry.contains("subject")) out << ": " << entry["subject"].get<std::string>();
      out << "\n";
    } else if (step.value("allowed", false) && step["do"] == "load") {
      out << "    verified by: no \"db\" certificate (let through without one: see why)\n";
    }
    for (const json& info : step.value("execution_info", json::array())) {
      out << "    recorded: ";
      PrintEntry(info, out, "      ", step.value("device_path", ""));
    }
    for (const json& list : step.value("db_appended", json::array())) {
      out << "    appended to \"db\": " << list["type"].get<std::string>();
      if (list.contains("subject")) out << ", " << list["subject"].get<std::string>();
      out << " (" << list["size"].get<uint32_t>() << " bytes)\n";
    }
    for (const json& query : step.value("connect_policy_queries", json::array())) {
      out << "    connect policy asked about: " << query.get<std::string>() << "\n";
    }
    for (const json& call : step.value("measurements", json::array())) {
      out << "    measured: " << call["kind"].get<std::string>();
      if (call.contains("size")) out << " (" << call["size"].get<uint64_t>() << " bytes)";
      if (!call["device_path"].is_null()) out << " " << call["device_path"].get<std::string>();
      out << "\n";
    }
    for (const json& code : step.value("status_codes", json::array())) {
      out << "    status code reported: type " << code["type"].get<std::string>() << ", value "
          << code["value"].get<std::string>() << ", caller " << code["caller"].get<std::string>() << "\n";
    }
    if (step.contains("console")) {
      out << "    console:\n";
      PrintConsole(step["console"].get<std::string>(), out, "      ");
    }
    if (step.contains("deferred")) {
      if (step["deferred"].empty()) out << "    deferred images: none\n";
      size_t number = 0;
      for (const json& listed : step["deferred"]) {
        out << "    deferred " << ++number << ": " << listed["device_path"].get<std::string>()
            << (listed["boot_option"].get<bool>() ? " (boot option)" : "") << "\n";
      }
    }
    if (step.value("halt", false)) out << "    the driver halted the boot here\n";
    const bool ran = !step.value("not_run", false);
    for (const json& expectation : step.value("expectations", json::array())) {
      if (expectation["met"].get<bool>()) continue;
      out << "    UNMET: expected " << expectation["what"].get<std::string>() << " " << expectation["expected"].dump()
          << (ran ? ", got " + expectation["got"].dump() : ", and the step did not run") << "\n";
    }
  }
  if (!report.contains("summary")) return;
  const json& table = report["execution_info"];
  out << "\n== Execution information table: " << table.size() << (table.size() == 1 ? " entry" : " entries") << " ==\n";
  size_t number = 0;
  for (const json& info : table) {
    out << "  " << ++number << ". ";
    PrintEntry(info, out, "     ");
  }
  const json& summary = report["summary"];
  out << "\n" << summary["steps"].get<size_t>() << " steps";
  if (summary["halted"].get<bool>()) out << ", ended by a halt";
  if (summary.value("not_run", 0u) != 0) out << " (" << summary["not_run"].get<size_t>() << " not run)";
  out << "; " << summary["expectations"].get<size_t>() << " expected results, " << summary["unmet"].get<size_t>()
      << " unmet\n";
  for (const json& what : summary.value("platform_misuse", json::array())) {
    out << "the driver misused the platform: " << what.get<std::string>() << "\n";
  }
}

}  // namespace imagegate
