// SPDX-License-Identifier: MIT
// `imagegate plan` over machine folders built here from the impact machine (its boot entries, db,
// dbx and ESP, signed by the test PKI) and Microsoft's PK, KEKs and signed updates.
#include "tool/commands/plan_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/include/guids.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "platform/inputs/secure_boot_files.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "tool/plan/judgement_cache.hpp"
#include "tool/plan/machine_folder.hpp"
#include "tool/plan/machine_plan.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using PlanFolders = ScratchFiles;

void WriteVariable(const fs::path& efivars, const std::string& name, const Bytes& data, uint32_t attributes = 0x27) {
  Bytes bytes = {static_cast<uint8_t>(attributes), static_cast<uint8_t>(attributes >> 8), 0, 0};
  bytes.insert(bytes.end(), data.begin(), data.end());
  WriteScratchFile((efivars / EfivarsFileName(name, EFI_GLOBAL_VARIABLE)).lexically_relative(ScratchDirectory()).string(),
                   bytes);
}

// The impact machine (KEK: other.crt; db: the test root; boot entries onto its ESP), with the
// given PK and KEK certificates (the fixtures' paths; an empty PK leaves it in setup mode).
fs::path Machine(const std::string& name, const std::string& pk, const std::string& kek) {
  const fs::path folder = ScratchDirectory() / name;
  const fs::path efivars = folder / "efivars";
  fs::create_directories(efivars);
  fs::copy(FixturePath("impact/machine"), efivars);
  fs::create_directories(folder / "esp" / "0");
  fs::copy(FixturePath("impact/esp"), folder / "esp" / "0", fs::copy_options::recursive);
  if (!pk.empty()) WriteVariable(efivars, "PK", BuildCertificateListBytes(ReadFixture(pk)));
  if (!kek.empty()) WriteVariable(efivars, "KEK", BuildCertificateListBytes(ReadFixture(kek)));
  WriteVariable(efivars, "SetupMode", {0}, 0x06);
  return folder;
}

const std::string OEM_PK = "microsoft/windows-oem-devices-pk.der";
const std::string KEK_2011 = "microsoft/kek-ca-2011.der";
const std::string KEK_2023 = "microsoft/kek-2k-ca-2023.der";

std::vector<std::string> MicrosoftSteps() {
  return {FixturePath("microsoft/updates/KEKUpdate_Microsoft_PK3d8660c0.bin") + ":KEK",
          FixturePath("microsoft/updates/DBUpdate2024.bin") + ":db", FixturePath("microsoft/updates/DBXUpdate.bin") + ":dbx"};
}

// The signature lists a signed update carries.
Bytes ReadDatabaseFixtureLists(const std::string& update) {
  AuthenticatedUpdate read;
  std::string error;
  EXPECT_TRUE(ReadAuthenticatedUpdate(FixturePath(update), &read, &error)) << error;
  return read.payload;
}

struct PlanRun {
  int status;
  std::string out;
  std::string err;
  json document;
};

PlanRun Plan(const std::vector<fs::path>& machines, const std::vector<std::string>& updates,
             std::optional<uint64_t> budget = std::nullopt, bool asJson = true) {
  PlanOptions options;
  for (const fs::path& machine : machines) options.machines.push_back(machine.string());
  options.updates = updates;
  options.nvBudget = budget;
  options.json = asJson;
  std::ostringstream out, err;
  const int status = RunPlan(options, DriverUnderTest(), 1798927200, out, err);
  PlanRun run{status, out.str(), err.str(), nullptr};
  if (asJson && !run.out.empty()) run.document = json::parse(run.out);
  return run;
}

std::vector<std::string> Results(const json& machine) {
  std::vector<std::string> results;
  for (const json& step : machine["steps"]) results.push_back(step["result"]);
  return results;
}

std::vector<std::string> FindingKinds(const json& machine) {
  std::vector<std::string> kinds;
  for (const json& finding : machine["findings"]) kinds.push_back(std::string(finding["kind"]) + "@" + finding["step"].dump());
  return kinds;
}

// Microsoft's KEK, db and dbx updates on machines of each kind the rollout meets.
TEST_F(PlanFolders, MicrosoftRolloutClassifiesEachKindOfMachine) {
  struct Case {
    const char* name;
    std::string pk, kek;
    const char* classification;
    std::vector<std::string> results;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases = {
      {"oem-2011", OEM_PK, KEK_2011, "safe", {"applied", "applied", "applied"}, {}},
      // The KEK update's 2023 entry has another owner than this machine's: the firmware adds it.
      // The KEK update is signed by the OEM PK only; the db and dbx ones by the 2011 KEK it holds.
      {"other-pk", "pki/other.der", KEK_2011, "at_risk", {"blocked", "applied", "applied"}, {"blocked@1"}},
      {"kek-2023-only", OEM_PK, KEK_2023, "at_risk", {"applied", "blocked", "blocked"}, {"blocked@2", "blocked@3"}},
      {"setup-mode", "", KEK_2011, "safe", {"applied", "applied", "applied"}, {"not_enforcing@null"}},
  };
  std::vector<fs::path> folders;
  for (const Case& c : cases) folders.push_back(Machine(c.name, c.pk, c.kek));
  const PlanRun run = Plan(folders, MicrosoftSteps());
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.document["machines"].size(), cases.size());
  for (size_t index = 0; index < cases.size(); ++index) {
    const json& machine = run.document["machines"][index];
    SCOPED_TRACE(cases[index].name);
    EXPECT_EQ(machine["name"], cases[index].name);
    EXPECT_EQ(machine["classification"], cases[index].classification);
    EXPECT_EQ(Results(machine), cases[index].results);
    EXPECT_EQ(FindingKinds(machine), cases[index].findings);
  }
  const json& blocked = run.document["machines"][2]["findings"][0];
  EXPECT_EQ(blocked["signer"], "CN=Microsoft Windows UEFI Key Exchange Key,O=Microsoft Corporation,L=Redmond,ST=Washington,C=US");
  EXPECT_TRUE(blocked["unblocked_by"].is_null());
  // Nothing a machine in setup mode boots is checked.
  EXPECT_TRUE(run.document["machines"][3]["steps"][2]["images"].empty());
  EXPECT_FALSE(run.document["machines"][0]["steps"][2]["images"].empty());
  EXPECT_EQ(run.document["summary"]["safe"], 2);
  EXPECT_EQ(run.document["summary"]["at_risk"], 2);
  EXPECT_EQ(run.document["summary"]["not_enforcing"], 1);
}

// Whether a machine enforces is what the driver and the variable service make of its variables:
// a SecureBoot or SetupMode value of two bytes is not the firmware's own, and changes nothing.
TEST_F(PlanFolders, TheModeIsWhatTheDriverAndTheVariableServiceReadInTheVariables) {
  struct Case {
    const char* name;
    const char* variable;
    Bytes value;
    const char* mode;
  };
  const std::vector<Case> cases = {
      {"secure-boot-0", "SecureBoot", {0}, "secure_boot_off"},
      {"secure-boot-00-00", "SecureBoot", {0, 0}, "user"},
      {"secure-boot-1", "SecureBoot", {1}, "user"},
      {"setup-mode-1", "SetupMode", {1}, "setup"},
      {"setup-mode-01-00", "SetupMode", {1, 0}, "user"},
  };
  std::vector<fs::path> folders;
  for (const Case& c : cases) {
    folders.push_back(Machine(c.name, OEM_PK, KEK_2011));
    WriteVariable(folders.back() / "efivars", c.variable, c.value, 0x06);
  }
  const PlanRun run = Plan(folders, {FixturePath("microsoft/updates/DBXUpdate.bin") + ":dbx"});
  ASSERT_EQ(run.document["machines"].size(), cases.size());
  for (size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].name);
    EXPECT_EQ(run.document["machines"][index]["mode"], cases[index].mode);
  }
}

TEST_F(PlanFolders, TextNamesTheStepsABlockedKekLeavesStanding) {
  const PlanRun run = Plan({Machine("other-pk", "pki/other.der", KEK_2011), Machine("oem-2011", OEM_PK, KEK_2011)},
                           MicrosoftSteps(), std::nullopt, false);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("other-pk: at risk: blocked at step 1 (KEK); steps 2 and 3 still apply under its old KEK\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("oem-2011: safe at every step (3 steps: applied, applied, applied)\n"), std::string::npos);
  EXPECT_NE(run.out.find("2 machines: 1 safe, 1 at risk, 0 unreadable\n"), std::string::npos);
}

// A dbx update signed by the machine's own KEK that revokes the boot loader's signer.
TEST_F(PlanFolders, RevocationStopsTheBootEntryAndNamesTheDbxEntryTheDriverMatched) {
  const PlanRun run = Plan({Machine("own-kek", OEM_PK, "pki/other.der")},
                           {FixturePath("impact/dbx-revoke-leaf.auth") + ":dbx"});
  EXPECT_EQ(run.status, 1);
  const json& machine = run.document["machines"][0];
  EXPECT_EQ(machine["classification"], "at_risk");
  const json& finding = machine["findings"][0];
  EXPECT_EQ(finding["kind"], "stops_boot_entry");
  EXPECT_EQ(finding["step"], 1);
  EXPECT_EQ(finding["entry"], "Boot0000");
  EXPECT_EQ(finding["image"], "esp/0/EFI/BOOT/BOOTX64.EFI");
  EXPECT_EQ(finding["hit_by"]["type"], "EFI_CERT_X509_SHA256_GUID");
  const json& image = machine["steps"][0]["images"][0];
  EXPECT_EQ(image["change"], "newly_refused");
  EXPECT_EQ(image["refused_by"]["offset"], finding["hit_by"]["offset"]);
  EXPECT_EQ(machine["before"]["images"][0]["verdict"], "allowed");
}

// other.efi is signed by a certificate outside db, so the firmware refuses it today: only a boot
// loader that checks dbx too would load it, and a dbx entry naming its signer stops it.
TEST_F(PlanFolders, RevocationStopsANextStageBinaryTheFirmwareAlreadyRefuses) {
  const PlanRun run = Plan({Machine("own-kek", OEM_PK, "pki/other.der")},
                           {FixturePath("impact/dbx-revoke-other.auth") + ":dbx"});
  EXPECT_EQ(run.status, 1);
  const json& machine = run.document["machines"][0];
  ASSERT_EQ(machine["findings"].size(), 1u);
  const json& finding = machine["findings"][0];
  EXPECT_EQ(finding["kind"], "stops_binary");
  EXPECT_EQ(finding["image"], "esp/0/EFI/tools/other.efi");
  EXPECT_EQ(finding["next_stage"], true);
  EXPECT_EQ(finding["hit_by"]["subject"], "CN=imagegate Unrelated Signer");
}

TEST_F(PlanFolders, ExitStatusTwoNamesTheUnreadableFolderAndPlansTheOthers) {
  const fs::path broken = ScratchDirectory() / "broken";
  fs::create_directories(broken / "esp");
  const fs::path malformed = Machine("malformed", OEM_PK, KEK_2011);
  WriteVariable(malformed / "efivars", "KEK", {1, 2, 3});
  const PlanRun run = Plan({broken, Machine("oem-2011", OEM_PK, KEK_2011), malformed}, MicrosoftSteps(), std::nullopt, false);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("broken: unreadable: no efivars/ folder: not a machine's folder"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("malformed: unreadable: efivars/: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("oem-2011: safe at every step"), std::string::npos);
  EXPECT_NE(run.err.find(broken.string()), std::string::npos);
  const PlanRun safe = Plan({Machine("alone", OEM_PK, KEK_2011)}, MicrosoftSteps());
  EXPECT_EQ(safe.status, 0);
}

// A manifest that is a FIFO is named as what cannot be read; the plan does not wait on it.
TEST_F(PlanFolders, AManifestThatIsAFifoMakesTheFolderUnreadable) {
  const fs::path fifo = Machine("fifo-manifest", OEM_PK, KEK_2011);
  ASSERT_EQ(mkfifo((fifo / "manifest.json").c_str(), 0600), 0);
  const PlanRun run = Plan({fifo, Machine("oem-2011", OEM_PK, KEK_2011)}, MicrosoftSteps(), std::nullopt, false);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("fifo-manifest: unreadable: manifest.json: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("oem-2011: safe at every step"), std::string::npos) << run.out;
}

TEST_F(PlanFolders, UpdateWithoutItsVariableIsRefused) {
  const fs::path machine = Machine("oem-2011", OEM_PK, KEK_2011);
  for (const std::string& update : {FixturePath("microsoft/updates/DBXUpdate.bin"), FixturePath("microsoft/updates/DBXUpdate.bin") + ":PK"}) {
    const PlanRun run = Plan({machine}, {update});
    EXPECT_EQ(run.status, 2) << update;
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err.rfind("imagegate plan: --update " + update + ": ", 0), 0u) << run.err;
  }
}

// The budget is flagged at the step whose write first takes the variables past it.
TEST_F(PlanFolders, NvBudgetIsFlaggedAtTheStepThatPassesIt) {
  const fs::path machine = Machine("oem-2011", OEM_PK, KEK_2011);
  const json sizes = Plan({machine}, MicrosoftSteps()).document["machines"][0];
  const uint64_t afterDb = sizes["steps"][1]["total"];
  const uint64_t afterDbx = sizes["steps"][2]["total"];
  ASSERT_LT(afterDb, afterDbx);
  EXPECT_EQ(sizes["steps"][2]["sizes"]["dbx"].get<uint64_t>() - sizes["steps"][1]["sizes"]["dbx"].get<uint64_t>(),
            afterDbx - afterDb);
  for (const auto& [budget, flagged] : std::vector<std::pair<uint64_t, std::vector<std::string>>>{
           {afterDbx, {}}, {afterDbx - 1, {"over_nv_budget@3"}}, {afterDb - 1, {"over_nv_budget@2"}}}) {
    const PlanRun run = Plan({machine}, MicrosoftSteps(), budget);
    const json& planned = run.document["machines"][0];
    EXPECT_EQ(FindingKinds(planned), flagged) << budget;
    EXPECT_EQ(run.status, flagged.empty() ? 0 : 1) << budget;
    EXPECT_EQ(planned["steps"][2]["over_budget"], !flagged.empty());
    EXPECT_EQ(run.document["nv_budget"], budget);
  }
}

// shim relies on the expired UEFI CA 2011 alone; a second entry of the same certificate (another
// owner) still verifies it, so it no longer depends on one entry.
TEST_F(PlanFolders, UpdateFirstOnlyWhenNoOtherDbEntryVerifies) {
  const fs::path alone = ScratchDirectory() / "alone";
  const fs::path twice = ScratchDirectory() / "twice";
  for (const fs::path& folder : {alone, twice}) fs::copy(FixturePath("fleet/oem-2011"), folder, fs::copy_options::recursive);
  const fs::path db = twice / "efivars" / EfivarsFileName("db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  Bytes value = ReadFile(db);
  const Bytes again = BuildCertificateListBytes(ReadFixture("microsoft/uefi-ca-2011.der"));
  value.insert(value.end(), again.begin(), again.end());
  WriteScratchFile(db.lexically_relative(ScratchDirectory()).string(), value);
  const PlanRun run = Plan({alone, twice}, {FixturePath("microsoft/updates/DBUpdate2024.bin") + ":db"});
  EXPECT_EQ(FindingKinds(run.document["machines"][0]), (std::vector<std::string>{"update_first@null", "update_first@null"}));
  EXPECT_EQ(FindingKinds(run.document["machines"][1]), std::vector<std::string>{});
}

// The factory defaults lack the UEFI CA 2011 and the dbx update: a reset would refuse shim and
// take back every revocation the plan added.
TEST_F(PlanFolders, FactoryResetSaysWhatADefaultsResetWouldUndo) {
  const fs::path machine = ScratchDirectory() / "with-defaults";
  fs::copy(FixturePath("fleet/oem-2011"), machine, fs::copy_options::recursive);
  const fs::path efivars = machine / "efivars";
  WriteVariable(efivars, "PKDefault", BuildCertificateListBytes(ReadFixture(OEM_PK)), 0x06);
  WriteVariable(efivars, "KEKDefault", BuildCertificateListBytes(ReadFixture(KEK_2011)), 0x06);
  WriteVariable(efivars, "dbDefault", BuildCertificateListBytes(ReadFixture("microsoft/windows-production-pca-2011.der")), 0x06);
  WriteVariable(efivars, "dbxDefault", {}, 0x06);
  const PlanRun run = Plan({machine}, {FixturePath("microsoft/updates/DBXUpdate.bin") + ":dbx"});
  EXPECT_EQ(run.status, 0);
  const json& findings = run.document["machines"][0]["findings"];
  ASSERT_FALSE(findings.empty());
  const json& reset = findings.back();
  EXPECT_EQ(reset["kind"], "factory_reset");
  EXPECT_EQ(reset["severity"], "advice");
  EXPECT_EQ(reset["images_refused_after_reset"],
            json::array({"esp/0/EFI/BOOT/BOOTX64.EFI", "esp/0/EFI/debian/shimx64.efi"}));
  EXPECT_EQ(reset["revocations_undone"], 443);
  // Defaults that hold what the machine holds after the plan undo nothing.
  const fs::path same = ScratchDirectory() / "same-defaults";
  fs::copy(machine, same, fs::copy_options::recursive);
  const Bytes db = ReadFile(efivars / EfivarsFileName("db", EFI_IMAGE_SECURITY_DATABASE_GUID));
  WriteVariable(same / "efivars", "dbDefault", Bytes(db.begin() + 4, db.end()), 0x06);
  WriteVariable(same / "efivars", "dbxDefault", ReadDatabaseFixtureLists("microsoft/updates/DBXUpdate.bin"), 0x06);
  const PlanRun kept = Plan({same}, {FixturePath("microsoft/updates/DBXUpdate.bin") + ":dbx"});
  ASSERT_EQ(kept.document["machines"][0]["classification"], "safe");
  for (const json& finding : kept.document["machines"][0]["findings"]) EXPECT_NE(finding["kind"], "factory_reset") << finding;
}

// Identical machines cost one judgement per distinct state and file, and give the same records.
TEST_F(PlanFolders, IdenticalMachinesAreJudgedOnce) {
  const fs::path first = Machine("first", OEM_PK, KEK_2011);
  const fs::path second = Machine("second", OEM_PK, KEK_2011);
  std::vector<PlanStep> steps;
  RunRecord run;
  std::string error;
  ASSERT_TRUE(ReadPlanSteps(MicrosoftSteps(), &steps, &run, &error)) << error;
  const DriverChoice driver = DriverUnderTest();
  JudgementCache cache(driver);
  FileDigests digests;
  const auto plan = [&](const fs::path& folder) {
    MachineFolder machine;
    EXPECT_TRUE(ReadMachineFolder(folder.string(), &machine, &error)) << error;
    auto record = PlanMachine(machine, steps, {}, cache, digests, &error);
    EXPECT_TRUE(record.has_value()) << error;
    return *record;
  };
  json firstRecord = plan(first);
  const uint64_t requests = cache.DriverRequests();
  // The KEK step changes nothing the driver reads: three states (before, after db, after dbx), each
  // with every ESP file.
  MachineFolder machine;
  ASSERT_TRUE(ReadMachineFolder(first.string(), &machine, &error));
  EXPECT_EQ(requests, 3 * machine.files.size());
  json secondRecord = plan(second);
  EXPECT_EQ(cache.DriverRequests(), requests);
  for (json* record : {&firstRecord, &secondRecord}) {
    record->erase("name");
    record->erase("folder");
  }
  EXPECT_EQ(firstRecord, secondRecord);
}

}  // namespace
}  // namespace imagegate::testing
