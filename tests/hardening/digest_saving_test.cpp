// SPDX-License-Identifier: MIT
// The digest saving (an image digest computed only when something will read it, and each
// algorithm once per request) and the crypto service's caches (certificates and trust stores kept
// between requests) change nothing a caller can see. Every catalogue scenario, every scenario
// file and example, the demo, and every image fixture under machines with lists of every kind run
// with both on, as the tool runs, and with both off; the complete outputs of the two runs must be
// equal:
// verdicts, console text, the execution-information table byte for byte, the verifying "db"
// entry, "db" and "dbx" as left behind, and every measurement call.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.hpp"
#include "platform/crypto/crypto_cache.hpp"
#include "tool/commands/demo_command.hpp"
#include "platform/dxe/digest_saving.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "platform/dxe/execution_info_table.hpp"
#include "driver/verify/verify_handler.hpp"
#include "tool/text/report_text.hpp"
#include "tool/scenario/scenario_engine.hpp"
#include "scenarios/scenario_catalogue.hpp"

namespace imagegate::testing {
namespace {

using catalogue::Bytes;
using catalogue::Request;
using catalogue::VerificationBoot;
using catalogue::Verdicts;
using json = nlohmann::json;

// Everything a run leaves for a caller to see.
struct Outputs {
  Verdicts verdicts;
  std::u16string console;
  Bytes executionInfo;
  Bytes verifiedEntry, forbiddingEntry;
  std::optional<Bytes> db, dbx;
  std::vector<std::string> measurements;

  bool operator==(const Outputs&) const = default;
};

std::string Describe(const MeasurementServiceDouble::Call& call) {
  std::ostringstream text;
  text << (call.kind == MeasurementServiceDouble::Call::Image ? "image" : "partition table") << " size " << call.size
       << " at " << call.loadAddress << " type " << call.imageType << " path "
       << (call.hasPath ? HexBytes(call.path.data(), call.path.size()) : "none");
  return text.str();
}

// The caches stay on across the runs that have them, so later runs meet certificates and stores
// that earlier ones left.
void SetSavings(bool on) {
  SetDigestSaving(on);
  SetCryptoCaches(on);
}

Outputs RunWithSaving(bool saving, const std::function<Verdicts(Firmware&)>& run) {
  SetSavings(saving);
  std::vector<MeasurementServiceDouble::Call> calls;
  MeasurementServiceDouble::AlsoRecordCallsIn(&calls);
  Outputs outputs;
  {
    Firmware firmware;
    outputs.verdicts = run(firmware);
    outputs.console = firmware.Terminal().Output();
    outputs.executionInfo = ExecutionInfoTableBytes(firmware);
    if (const auto* entry = static_cast<const uint8_t*>(firmware.ConfigurationTable(VERIFIED_ENTRY_TABLE_GUID))) {
      outputs.verifiedEntry.assign(entry, entry + sizeof(VerifiedEntryTableRecord));
    }
    if (const auto* entry = static_cast<const uint8_t*>(firmware.ConfigurationTable(FORBIDDING_ENTRY_TABLE_GUID))) {
      outputs.forbiddingEntry.assign(entry, entry + sizeof(VerifiedEntryTableRecord));
    }
    outputs.db = firmware.Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
    outputs.dbx = firmware.Variables().Get(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID);
  }
  MeasurementServiceDouble::AlsoRecordCallsIn(nullptr);
  SetSavings(true);
  for (const MeasurementServiceDouble::Call& call : calls) outputs.measurements.push_back(Describe(call));
  return outputs;
}

void ExpectSameWithAndWithoutSaving(const std::string& name, const std::function<Verdicts(Firmware&)>& run) {
  const Outputs off = RunWithSaving(false, run);
  const Outputs on = RunWithSaving(true, run);
  EXPECT_EQ(on.verdicts, off.verdicts) << name;
  EXPECT_EQ(on.console, off.console) << name;
  EXPECT_EQ(HexBytes(on.executionInfo.data(), on.executionInfo.size()),
            HexBytes(off.executionInfo.data(), off.executionInfo.size()))
      << name;
  EXPECT_TRUE(on == off) << name;  // the db and dbx entries, the databases and the measurements too
}

TEST(DigestSaving, ChangesNoOutputOfAnyCatalogueScenario) {
  for (const catalogue::Scenario& scenario : catalogue::Catalogue()) ExpectSameWithAndWithoutSaving(scenario.name, scenario.run);
}

// Every image fixture, each machine a boot that judges all of them from a USB disk: lists of
// every digest type in "db" and "dbx" (listing some fixtures, and digests of no image), only
// certificates and SHA-256 digests as real machines hold, none at all, audit mode enrolling
// into "db", a "dbx" that cannot be read, and the databases of the efivarfs fixtures.
std::vector<Request> EveryImageFixture() {
  const std::filesystem::path fixtures = IMAGEGATE_FIXTURES_DIR;
  std::vector<std::string> files;
  for (const char* folder : {"images", "signed", "te", "impact/esp"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtures / folder)) {
      if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), fixtures).string());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Request> requests;
  for (const std::string& file : files) requests.push_back({.image = file, .path = paths::UsbDiskFile()});
  return requests;
}

Bytes Joined(std::initializer_list<Bytes> lists) {
  Bytes all;
  for (const Bytes& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

TEST(DigestSaving, ChangesNoOutputForAnyImageFixture) {
  using catalogue::Certificate;
  using catalogue::DigestList;
  using catalogue::SignedDigestOf;
  const Bytes root = Certificate("root.der");
  const Bytes sha256 = SignedDigestOf("leaf-sha256.efi");
  const Bytes sha384 = SignedDigestOf("leaf-sha384.efi");
  const Bytes noImage384(48, 0x38), noImage512(64, 0x51);
  const std::vector<Request> requests = EveryImageFixture();
  ASSERT_GE(requests.size(), 30u);
  const struct {
    const char* name;
    VerificationBoot boot;
  } machines[] = {
      {"certificates and SHA-256 digests",
       {.db = root, .dbx = Joined({Certificate("other.der"), DigestList(EFI_CERT_SHA256_GUID, sha256)})}},
      {"digests of every type",
       {.db = Joined({DigestList(EFI_CERT_SHA384_GUID, sha384), DigestList(EFI_CERT_SHA512_GUID, noImage512)}),
        .dbx = Joined({DigestList(EFI_CERT_SHA384_GUID, noImage384), DigestList(EFI_CERT_SHA512_GUID, noImage512),
                             Certificate("ec-leaf.der")})}},
      {"digests in db only",
       {.db = Joined({DigestList(EFI_CERT_SHA384_GUID, sha384), DigestList(EFI_CERT_SHA512_GUID, noImage512)}),
        .dbx = Certificate("other.der")}},
      {"empty databases", {}},
      {"audit mode",
       {.db = root, .dbx = Certificate("leaf.der"), .setup = {1, 1, 1, 1, 0, 4, 4}, .auditMode = {1}}},
      {"an unreadable dbx", {.db = root, .dbx = Certificate("other.der"), .unreadableDbx = true}},
  };
  for (const auto& machine : machines) {
    ExpectSameWithAndWithoutSaving(machine.name, [&](Firmware& firmware) {
      return catalogue::RunVerificationBoot(firmware, machine.boot, requests);
    });
  }
  // And the machines kept as efivarfs directories among the fixtures.
  for (const char* directory : {"efivars/machine", "efivars-status/secure-boot-on", "impact/machine"}) {
    EfivarsContents contents;
    std::string error;
    ASSERT_TRUE(ReadEfivarsDirectory(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + directory, &contents, &error)) << error;
    const auto data = [](const std::optional<EfivarsVariable>& variable) { return variable ? variable->data : Bytes{}; };
    const VerificationBoot boot = {.db = data(contents.db), .dbx = data(contents.dbx), .dbt = data(contents.dbt)};
    ExpectSameWithAndWithoutSaving(directory, [&](Firmware& firmware) {
      return catalogue::RunVerificationBoot(firmware, boot, requests);
    });
  }
}

// A scenario file's whole report, run in a child process: a scenario may end in the driver's
// halt, which never gives control back.
std::string ScenarioReport(const std::filesystem::path& file, bool saving) {
  return RunInChild([&](int pipe) {
    SetSavings(saving);
    std::ifstream in(file);
    const json scenario = json::parse(in);
    std::string error;
    const ScenarioReportSink sink = [pipe](const json& report) {
      SendToParent(pipe, report.dump());
      return 0;
    };
    if (RunScenario(scenario, DirectoryFileSource(file.parent_path().string()), DriverChoice{}, sink, error) != 0) {
      SendToParent(pipe, "error: " + error);
    }
  });
}

TEST(DigestSaving, ChangesNoReportOfAnyScenarioFileOrTheDemo) {
  std::vector<std::filesystem::path> files;
  for (const char* folder : {IMAGEGATE_SCENARIOS_DIR, IMAGEGATE_EXAMPLES_DIR}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
  }
  ASSERT_GE(files.size(), 9u);
  for (const std::filesystem::path& file : files) {
    const std::string off = ScenarioReport(file, false);
    EXPECT_EQ(off.rfind("{", 0), 0u) << file << ": " << off;
    EXPECT_EQ(ScenarioReport(file, true), off) << file;
  }

  std::string demo[2];
  for (const bool saving : {false, true}) {
    SetSavings(saving);
    std::ostringstream out, err;
    EXPECT_EQ(RunDemo({}, DriverChoice{}, out, err), 0) << err.str();
    demo[saving] = out.str() + err.str();
  }
  EXPECT_EQ(demo[1], demo[0]);
}

}  // namespace
}  // namespace imagegate::testing
