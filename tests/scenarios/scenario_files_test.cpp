// SPDX-License-Identifier: MIT
// Every scenario file in this folder, run through the boot engine of `imagegate boot`, must meet
// the results it expects; so must the demo built into the command. A scenario that expects the
// driver to halt the boot is run in a child process, as the halt never returns.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool/commands/demo_command.hpp"
#include "driver_fixture.hpp"
#include "tool/scenario/scenario_engine.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::json;

// A null name from DriverUnderTestFile becomes an empty string, so the choice is not built from a
// null pointer.
DriverChoice DriverUnderTest() {
  const char* file = DriverUnderTestFile();
  return DriverChoice{file != nullptr ? file : ""};
}

// Tells the caller whether a scenario must run in a child process. Steps that lack "expect", or
// whose "expect" lacks "halt", take the default false, and a scenario without "steps" gives false.
// It reads the scenario as written, not a report, so it can decide before anything runs.
bool ExpectsHalt(const json& scenario) {
  for (const json& step : scenario.value("steps", json::array())) {
    if (step.value("expect", json::object()).value("halt", false)) return true;
  }
  return false;
}

// Builds the failure text from a finished report, one line for each expectation with "met" false.
// Steps without "expectations" add nothing, so a report with everything met gives an empty string.
std::string Unmet(const json& report) {
  std::string text;
  for (const json& step : report["steps"]) {
    for (const json& expectation : step.value("expectations", json::array())) {
      if (!expectation["met"].get<bool>()) {
        // dump() keeps the JSON form of both values, so the string "0" and the number 0, or null
        // and "null", stay distinguishable in the message.
        text += "step " + std::to_string(step["step"].get<size_t>()) + " (" + step["what"].get<std::string>() + "): " +
                expectation["what"].get<std::string>() + " expected " + expectation["expected"].dump() + ", got " +
                expectation["got"].dump() + "\n";
      }
    }
  }
  return text;
}

// Keeps the report in report; the run's status is 0 when every expectation is met.
ScenarioReportSink KeepingReport(json& report) {
  return [&report](const json& finished) {
    report = finished;
    return ScenarioExpectationsMet(finished) ? 0 : 1;
  };
}

int RunFile(const std::filesystem::path& file, json& report, std::string& error) {
  std::ifstream in(file);
  const json scenario = json::parse(in);
  return RunScenario(scenario, DirectoryFileSource(file.parent_path().string()), DriverUnderTest(), KeepingReport(report),
                     error);
}

// A scenario written in the test, its files named from the fixtures folder.
int RunInline(const json& scenario, json& report, std::string& error) {
  return RunScenario(scenario, DirectoryFileSource(IMAGEGATE_FIXTURES_DIR), DriverUnderTest(), KeepingReport(report),
                     error);
}

TEST(ScenarioFiles, EveryScenarioMeetsItsExpectedResults) {
  std::vector<std::filesystem::path> files;
  // Only the top level of the folder is read, and other files, such as images or this source, are
  // passed over by their extension.
  for (const auto& entry : std::filesystem::directory_iterator(IMAGEGATE_SCENARIOS_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // The order a directory is listed in is unspecified; sorting makes the runs and their failures
  // come in the same order everywhere.
  std::sort(files.begin(), files.end());
  // With a wrong or empty folder the loop below would check nothing and the test would pass, so a
  // minimum count is required first.
  ASSERT_GE(files.size(), 6u);
  for (const std::filesystem::path& file : files) {
    // Failures inside the loop body, RunFile's included, carry the name of the file they came
    // from.
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file);
    const json scenario = json::parse(in);
    ASSERT_FALSE(scenario["steps"].empty());
    if (ExpectsHalt(scenario)) {
      // The child must exit with 0, the value RunFile's sink gives when all expectations are met.
      // The empty pattern accepts whatever the child prints.
      EXPECT_EXIT(
          {
            json report;
            std::string error;
            const int status = RunFile(file, report, error);
            std::_Exit(status == 0 ? 50 : 51);  // the halt never gives control back
          },
          ::testing::ExitedWithCode(0), "");
      // The report was filled in the child's memory and is gone with it, so the checks below have
      // nothing to look at here.
      continue;
    }
    json report;
    std::string error;
    EXPECT_EQ(RunFile(file, report, error), 0) << error << Unmet(report);
    // A scenario without expectations has none unmet and would return 0 above without testing
    // anything.
    EXPECT_GT(report["summary"]["expectations"].get<size_t>(), 0u) << "a scenario here checks something";
  }
}

TEST(ScenarioFiles, TheDemoGoesAsNarrated) {
  std::ostringstream out, err;
  EXPECT_EQ(RunDemo({}, DriverUnderTest(), out, err), 0) << out.str() << err.str();
  EXPECT_EQ(err.str(), "");
  const std::string text = out.str();
  // Each text is looked for in the whole output on its own, so this does not check the order in
  // which they appear.
  for (const char* seen : {"== 1. Before end of DXE", "deferred 1: Fv(", "verified by the \"db\" entry at offset 28",
                           "Image is unsigned or Certificate is invalid!", "Launch this image anyway? (Y/N)",
                           "measured: partition-table", "== Execution information table: 11 entries ==",
                           "0 unmet"}) {
    EXPECT_NE(text.find(seen), std::string::npos) << seen;
  }
}

// A scenario the engine cannot run as written is refused with what is wrong, before any report.
TEST(ScenarioFiles, ScenariosThatCannotRunAreRefusedWithTheReason) {
  struct Case {
    const char* scenario;
    const char* message;
  };
  const Case cases[] = {
      {R"({"steps": [{"do": "reboot"}]})", "unknown step \"reboot\""},
      {R"({"steps": [{"say": "no do"}]})", "each step is an object with \"do\""},
      {R"({"platform": {"devices": [{"name": "d", "type": "floppy"}]}})", "unknown type \"floppy\""},
      {R"({"platform": {"devices": [{"name": "d", "type": "sata-disk", "files": {"a": "missing.efi"}}]}})",
       "missing.efi: No such file or directory"},
      {R"({"platform": {"variables": {"db": ["images/tiny-x64.efi"]}}})", "\"db\": "},
      {R"({"platform": {"variables": {"db": [{"file": "pki/root.der", "revoked_at": "2026-01-01"}]}}})",
       "certificate-hash lists only"},
      {R"({"platform": {"variables": {"PK": []}}})", "unknown variable \"PK\""},
      {R"({"platform": {"rom_layout": {"source": "flash"}}})", "source must be hob"},
      {R"({"steps": [{"do": "load", "device": "nowhere", "file": "x"}]})", "no device named \"nowhere\""},
      {R"({"steps": [{"do": "end-of-dxe", "expect": {"colour": "red"}}]})", "unknown expectation \"colour\""},
      {R"({"platform": {"rom_layout": {"areas": [{"name": "a", "base": "lots"}]}}})", "must be a number"},
      {R"([1, 2])", "a scenario is a JSON object"},
      {R"({"steps": [{"do": "end-of-dxe", "expected": {}}]})", "step 1 \"end-of-dxe\" has an unknown member \"expected\""},
      // A member or an expectation of another kind of step is no less a mistake than an unknown one.
      {R"({"steps": [{"do": "load", "device": "d", "file": "x", "keys": "y"}]})", "member \"keys\", which belongs to another"},
      {R"({"steps": [{"do": "end-of-dxe"}, {"do": "end-of-dxe", "variables": {}}]})", "step 2 \"end-of-dxe\" has the member \"variables\""},
      {R"({"steps": [{"do": "end-of-dxe", "expect": {"status": "EFI_SUCCESS"}}]})", "\"status\" cannot fail on this step"},
      {R"({"steps": [{"do": "load", "device": "d", "file": "x", "expect": {"deferred": []}}]})", "\"deferred\" cannot fail"},
      {R"({"steps": [{"do": "keys", "keys": "y", "expect": {"console": ""}}]})", "\"console\" cannot fail"},
      {R"({"platform": {"services": {"measurement": false}}, "steps": [{"do": "end-of-dxe", "expect": {"measurements": []}}]})",
       "the platform has none"},
      {R"({"steps": [{"do": "end-of-dxe", "expect": {"connect_policy_queries": 0}}]})", "the platform has none"},
      // Enumerated values: a verdict, a status or an action spelt wrong is refused, not read as another.
      {R"({"platform": {"services": {"connect_policy": {"verdict": "deny"}}}})", "verdict must be allow or refuse, not deny"},
      {R"({"steps": [{"do": "verification-ready", "expect": {"status": "EFI_ACESS_DENIED"}}]})", "a status name"},
      {R"({"steps": [{"do": "end-of-dxe", "expect": {"actions": ["EFI_IMAGE_EXECUTION_AUTH_SIG_FOUNDX"]}}]})", "action names"},
      // One spelling of an action, verify's: the initialized bit comes first.
      {R"({"steps": [{"do": "end-of-dxe", "expect": {"actions": ["EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED"]}}]})",
       "action names"},
      {R"({"steps": [{"do": "end-of-dxe", "expect": {"measurements": ["kernel"]}}]})", "\"image\" and \"partition-table\""},
      {R"({"steps": [{"do": "end-of-dxe", "say": {"heading": "x"}}]})", "\"say\" is a string or"},
      // Each volume and device is its own: a shared name or name GUID would make two one.
      {R"({"platform": {"rom_layout": {"areas": [{"name": "a"}]}, "volumes": [{"name": "v", "area": "a"}, {"name": "w", "area": "a"}]}})",
       "the same name GUID"},
      {R"({"platform": {"rom_layout": {"areas": [{"name": "a"}]}, "volumes": [{"name": "v", "area": "a", "guid": "B0000009-0000-4000-8000-000000000009"}]}})",
       "cannot also give \"guid\""},
      {R"({"platform": {"devices": [{"name": "n", "type": "network", "image": "images/tiny-x64.efi"},
                                    {"name": "n", "type": "network", "image": "images/tiny-x64.efi"}]}})",
       "two devices are named \"n\""},
      {R"({"platform": {"variables": {"SecureBootSetup": {"removable": 256}}}})", "does not fit in 8 bits"},
  };
  for (const Case& c : cases) {
    bool reported = false;
    const ScenarioReportSink sink = [&reported](const json&) {
      reported = true;
      return 0;
    };
    std::string error;
    EXPECT_EQ(RunScenario(json::parse(c.scenario), DirectoryFileSource(IMAGEGATE_FIXTURES_DIR), DriverUnderTest(), sink,
                          error),
              2)
        << c.scenario;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.scenario << ": " << error;
    EXPECT_FALSE(reported) << c.scenario;
  }
}

// Steps after a halt never run: each is reported as such, and what it expected counts as unmet.
TEST(ScenarioFiles, StepsAfterAHaltAreNotRunAndTheirExpectationsUnmet) {
  // In the raw string the two backslashes reach the JSON parser, which reads them as one, so the
  // file is \a.efi. The third step is to halt; the fourth expects a status it can never get.
  const json scenario = json::parse(R"({"platform": {"devices": [{"name": "usb", "type": "usb-disk",
      "files": {"\\a.efi": "images/tiny-x64.efi"}}]},
      "steps": [{"do": "end-of-dxe"}, {"do": "load", "device": "usb", "file": "\\a.efi"},
                {"do": "ready-to-lock", "expect": {"halt": true}},
                {"do": "load", "device": "usb", "file": "\\a.efi", "expect": {"status": "EFI_SUCCESS"}}]})");
  // What the child does is visible here only through its exit code and its stderr, so the sink
  // prints the report there for the pattern to match.
  EXPECT_EXIT(
      {
        const ScenarioReportSink sink = [](const json& report) {
          std::ostringstream text;
          PrintScenarioReport(report, text);
          // back() is the step after the halt. Its members are dumped in alphabetical order, which
          // the pattern below relies on: expected, got, met, what.
          std::fprintf(stderr, "%s%s\n", report["steps"].back().dump().c_str(), text.str().c_str());
          // The halt itself is met but the last status is not, so this gives 1, the exit code the
          // test expects.
          return ScenarioExpectationsMet(report) ? 0 : 1;
        };
        std::string error;
        RunScenario(scenario, DirectoryFileSource(IMAGEGATE_FIXTURES_DIR), DriverUnderTest(), sink, error);
        std::_Exit(50);  // the halt never gives control back
      },
      ::testing::ExitedWithCode(1),
      "\"expectations\":\\[\\{\"expected\":\"EFI_SUCCESS\",\"got\":null,\"met\":false,\"what\":\"status\"\\}\\],"
      "\"not_run\":true,\"step\":4.*UNMET: expected status \"EFI_SUCCESS\", and the step did not run.*"
      "5 steps, ended by a halt \\(1 not run\\); 2 expected results, 1 unmet");
}

// Every disk and network device of a scenario has its own device path, so loads from two of a
// kind are two different requests to the driver.
TEST(ScenarioFiles, DevicesOfOneTypeHaveTheirOwnPaths) {
  // The steps load from the devices in pairs of one type, in the order the loop below compares
  // them.
  const json scenario = json::parse(R"({"platform": {"devices": [
      {"name": "n1", "type": "network", "image": "images/tiny-x64.efi"},
      {"name": "n2", "type": "network", "image": "images/tiny-x64.efi"},
      {"name": "s1", "type": "sata-disk", "files": {"\\a.efi": "images/tiny-x64.efi"}},
      {"name": "s2", "type": "sata-disk", "files": {"\\a.efi": "images/tiny-x64.efi"}},
      {"name": "u1", "type": "usb-disk", "files": {"\\a.efi": "images/tiny-x64.efi"}},
      {"name": "u2", "type": "usb-disk", "files": {"\\a.efi": "images/tiny-x64.efi"}}]},
      "steps": [{"do": "load", "device": "n1"}, {"do": "load", "device": "n2"},
                {"do": "load", "device": "s1", "file": "\\a.efi"}, {"do": "load", "device": "s2", "file": "\\a.efi"},
                {"do": "load", "device": "u1", "file": "\\a.efi"}, {"do": "load", "device": "u2", "file": "\\a.efi"}]})");
  json report;
  const ScenarioReportSink sink = [&report](const json& finished) {
    report = finished;
    return 0;
  };
  std::string error;
  ASSERT_EQ(RunScenario(scenario, DirectoryFileSource(IMAGEGATE_FIXTURES_DIR), DriverUnderTest(), sink, error), 0) << error;
  // The report has an entry of its own at index 0, ahead of the scenario's steps, so the first
  // load is at 1. The pairs are 1 and 2 (network), 3 and 4 (SATA), 5 and 6 (USB).
  for (size_t first = 1; first <= 5; first += 2) {
    const std::string a = report["steps"][first]["device_path"], b = report["steps"][first + 1]["device_path"];
    EXPECT_NE(a, b);
    // The first 14 characters agree, so the paths may differ only after that common start.
    EXPECT_EQ(a.substr(0, 14), b.substr(0, 14)) << "the same kind of device";
  }
}

// An empty file is offered as an empty buffer, not as no buffer (a question about the path
// alone, which the driver would let through unchecked): under Secure Boot it is refused.
TEST(ScenarioFiles, AnEmptyImageIsOfferedAndRefused) {
  const json scenario = json::parse(R"({"platform": {"devices": [{"name": "usb", "type": "usb-disk",
      "files": {"\\a.efi": "empty.efi"}}]},
      "steps": [{"do": "verification-ready"}, {"do": "end-of-dxe"}, {"do": "ready-to-lock"},
                {"do": "load", "device": "usb", "file": "\\a.efi", "expect": {"status": "EFI_ACCESS_DENIED"}}]})");
  const ScenarioFileSource emptyFiles = [](const std::string&, std::vector<uint8_t>& bytes, std::string&) {
    bytes.clear();
    return true;
  };
  json report;
  std::string error;
  EXPECT_EQ(RunScenario(scenario, emptyFiles, DriverUnderTest(), KeepingReport(report), error), 0) << error << Unmet(report);
  EXPECT_EQ(report["steps"][4]["image_size"], 0);
}

// An expectation the driver does not meet makes the run fail and says which.
TEST(ScenarioFiles, AnUnmetExpectationIsReported) {
  const json scenario = json::parse(R"({"platform": {"devices": [{"name": "disk", "type": "sata-disk",
      "files": {"\\a.efi": "images/tiny-x64.efi"}}]},
      "steps": [{"do": "end-of-dxe"}, {"do": "ready-to-lock"}, {"do": "verification-ready"},
                {"do": "load", "device": "disk", "file": "\\a.efi", "expect": {"status": "EFI_SUCCESS"}}]})");
  json report;
  std::string error;
  ASSERT_EQ(RunInline(scenario, report, error), 1);
  const json& load = report["steps"][4];
  EXPECT_EQ(load["status"], "EFI_ACCESS_DENIED");
  EXPECT_EQ(load["reason"], "Image is unsigned or Certificate is invalid!");
  ASSERT_EQ(load["expectations"].size(), 1u);
  EXPECT_FALSE(load["expectations"][0]["met"].get<bool>());
  EXPECT_EQ(report["summary"]["unmet"], 1);
  std::ostringstream text;
  PrintScenarioReport(report, text);
  EXPECT_NE(text.str().find("UNMET: expected status \"EFI_SUCCESS\", got \"EFI_ACCESS_DENIED\""), std::string::npos)
      << text.str();
}

// A refusal's reason is read from the entries the request added by verify's rule, in its words:
// without a crypto service nothing could be checked, and the entry says only that.
TEST(ScenarioFiles, ARefusalThatCouldNotBeCheckedSaysSoInVerifysWords) {
  const json scenario = json::parse(R"({"platform": {"services": {"crypto": false}, "devices": [{"name": "disk",
      "type": "sata-disk", "files": {"\\a.efi": "signed/leaf-sha256.efi"}}]},
      "steps": [{"do": "end-of-dxe"}, {"do": "ready-to-lock"}, {"do": "verification-ready"},
                {"do": "load", "device": "disk", "file": "\\a.efi",
                 "expect": {"status": "EFI_ACCESS_DENIED", "actions": ["EFI_IMAGE_EXECUTION_INITIALIZED"]}}]})");
  json report;
  std::string error;
  ASSERT_EQ(RunInline(scenario, report, error), 0)
      << error << Unmet(report);
  EXPECT_EQ(report["steps"][4]["reason"],
            "not checked: the origin's policy refuses images unchecked, or there is no crypto service");
}

// A second refusal of the same image records nothing (the driver keeps one entry per name and
// digest): the first refusal's entry is no reason for it.
TEST(ScenarioFiles, ARefusalThatRecordsNothingTakesNoEarlierEntryAsItsReason) {
  const json scenario = json::parse(R"({"platform": {"devices": [{"name": "disk", "type": "sata-disk",
      "files": {"\\a.efi": "images/tiny-x64.efi"}}]},
      "steps": [{"do": "end-of-dxe"}, {"do": "ready-to-lock"}, {"do": "verification-ready"},
                {"do": "load", "device": "disk", "file": "\\a.efi", "expect": {"status": "EFI_ACCESS_DENIED"}},
                {"do": "load", "device": "disk", "file": "\\a.efi",
                 "expect": {"status": "EFI_ACCESS_DENIED", "actions": []}}]})");
  json report;
  std::string error;
  ASSERT_EQ(RunInline(scenario, report, error), 0)
      << error << Unmet(report);
  EXPECT_EQ(report["steps"][4]["reason"], "Image is unsigned or Certificate is invalid!");
  EXPECT_FALSE(report["steps"][5].contains("reason")) << report["steps"][5];
}

}  // namespace
}  // namespace imagegate::testing
