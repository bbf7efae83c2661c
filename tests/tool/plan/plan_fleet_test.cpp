// SPDX-License-Identifier: MIT
// `imagegate plan` over the committed fleet (tests/fixtures/fleet) with Microsoft's KEK, db and dbx
// updates, and the test-keys machine with a dbx update its own KEK signed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "tool/commands/plan_command.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::json;

// 2027-01-04: the Microsoft UEFI CA 2011 has expired.
constexpr std::time_t NOW = 1798934400;

json PlanDocument(const std::vector<std::string>& machines, const std::vector<std::string>& updates, int* status) {
  PlanOptions options;
  for (const std::string& machine : machines) options.machines.push_back(FixturePath("fleet/" + machine));
  for (const std::string& update : updates) options.updates.push_back(FixturePath(update));
  options.json = true;
  std::ostringstream out, err;
  *status = RunPlan(options, DriverUnderTest(), NOW, out, err);
  return json::parse(out.str());
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Steps(const json& machine) {
  std::vector<std::string> results;
  for (const json& step : machine["steps"]) results.push_back(step["result"]);
  return results;
}

std::vector<std::string> Risks(const json& machine) {
  std::vector<std::string> risks;
  for (const json& finding : machine["findings"]) {
    if (finding["severity"] == "risk") risks.push_back(std::string(finding["kind"]) + "@" + finding["step"].dump());
  }
  return risks;
}

std::vector<std::string> UpdateFirst(const json& machine) {
  std::vector<std::string> images;
  for (const json& finding : machine["findings"]) {
    if (finding["kind"] == "update_first") images.push_back(finding["image"]);
  }
  return images;
}

TEST(PlanFleet, MicrosoftMigrationOverTheFleet) {
  struct Case {
    const char* machine;
    const char* mode;
    const char* classification;
    std::vector<std::string> steps;
    std::vector<std::string> risks;
    bool updateFirst;  // shim relies on the 2011 UEFI CA alone
  };
  const std::vector<Case> cases = {
      {"oem-2011", "user", "safe", {"applied", "applied", "applied"}, {}, true},
      {"other-pk", "user", "at_risk", {"blocked", "applied", "applied"}, {"blocked@1"}, true},
      // Its KEK holds the 2023 KEK under Microsoft's owner already: the KEK update adds nothing.
      {"kek-2023-only", "user", "at_risk", {"nothing_new", "blocked", "blocked"}, {"blocked@2", "blocked@3"}, true},
      {"setup-mode", "setup", "safe", {"applied", "applied", "applied"}, {}, false},
      {"secureboot-off", "secure_boot_off", "safe", {"applied", "applied", "applied"}, {}, false},
  };
  std::vector<std::string> machines;
  for (const Case& c : cases) machines.push_back(c.machine);
  int status = 0;
  const json document = PlanDocument(machines,
                                     {"microsoft/updates/KEKUpdate_Microsoft_PK3d8660c0.bin:KEK",
                                      "microsoft/updates/DBUpdate2024.bin:db", "microsoft/updates/DBXUpdate.bin:dbx"},
                                     &status);
  EXPECT_EQ(status, 1);
  for (size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    const json& machine = document["machines"][index];
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(machine["mode"], c.mode);
    EXPECT_EQ(machine["classification"], c.classification);
    EXPECT_EQ(Steps(machine), c.steps);
    EXPECT_EQ(Risks(machine), c.risks);
    const std::vector<std::string> expected =
        c.updateFirst ? std::vector<std::string>{"esp/0/EFI/BOOT/BOOTX64.EFI", "esp/0/EFI/debian/shimx64.efi"}
                      : std::vector<std::string>{};
    EXPECT_EQ(UpdateFirst(machine), expected);
  }
  const json& shim = document["machines"][0]["findings"][0];
  EXPECT_EQ(shim["entry"]["subject"], "CN=Microsoft Corporation UEFI CA 2011,O=Microsoft Corporation,L=Redmond,ST=Washington,C=US");
  EXPECT_EQ(shim["entry"]["not_after"], "2026-06-27T21:32:45Z");
  // The KEK update carries the 2023 KEK, not the 2011 one the db and dbx updates need.
  EXPECT_TRUE(document["machines"][2]["findings"][0]["unblocked_by"].is_null());
  // After the db update shim is still verified by the 2011 CA: the 2023 one does not sign it.
  EXPECT_EQ(document["machines"][0]["steps"][2]["images"][0]["verdict"], "allowed");
}

TEST(PlanFleet, OwnKekRevokingGrubStopsItAtThatStep) {
  int status = 0;
  const json document = PlanDocument({"test-keys"}, {"fleet/updates/dbx-revoke-grub.auth:dbx"}, &status);
  EXPECT_EQ(status, 1);
  const json& machine = document["machines"][0];
  EXPECT_EQ(Steps(machine), std::vector<std::string>{"applied"});
  EXPECT_EQ(Risks(machine), std::vector<std::string>{"stops_binary@1"});
  const json& finding = machine["findings"][0];
  EXPECT_EQ(finding["image"], "esp/0/EFI/debian/grubx64.efi");
  EXPECT_EQ(finding["next_stage"], true);
  EXPECT_EQ(finding["hit_by"]["type"], "EFI_CERT_SHA256_GUID");
  EXPECT_EQ(finding["hit_by"]["offset"], 0x1C);
  EXPECT_EQ(machine["steps"][0]["signer"], "CN=imagegate Unrelated Signer");
}

// The page is rendered from the same document --json prints: each machine a row of its class.
// A db update signed by a KEK that only an update of the same plan adds: in the right order both
// apply; in the wrong order the blocked step names the one that would unblock it, and says
// whether that one is itself blocked on the machine.
TEST(PlanFleet, ABlockedStepNamesTheStepThatAddsItsKey) {
  const std::string kek = "fleet/updates/kek-add-inter.auth:KEK";
  const std::string db = "fleet/updates/db-add-leaf2.auth:db";
  struct Case {
    const char* machine;
    std::vector<std::string> updates;
    std::vector<std::string> results;
    json unblockedBy;  // of the blocked db step
    const char* advice;
  };
  const Case cases[] = {
      {"test-keys", {kek, db}, {"applied", "applied"}, nullptr, nullptr},
      {"test-keys", {db, kek}, {"blocked", "applied"}, 2, "step 2 adds its key: put step 2 first"},
      // oem-2011's PK is Microsoft's: the KEK step is refused, wherever it stands.
      {"oem-2011", {db, kek}, {"blocked", "blocked"}, 2, "step 2 would add its key, but is blocked here"},
      {"oem-2011", {kek, db}, {"blocked", "blocked"}, 1, "step 1 would add its key, but is blocked here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + c.updates[0]);
    int status = 0;
    const json document = PlanDocument({c.machine}, c.updates, &status);
    const json& machine = document["machines"][0];
    std::vector<std::string> results;
    for (const json& step : machine["steps"]) results.push_back(step["result"]);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(status, c.advice == nullptr ? 0 : 1);
    if (c.advice == nullptr) continue;
    for (const json& finding : machine["findings"]) {
      if (finding["kind"] != "blocked" || finding["variable"] != "db") continue;
      EXPECT_EQ(finding["unblocked_by"], c.unblockedBy);
      EXPECT_NE(finding["text"].get<std::string>().find(c.advice), std::string::npos) << finding["text"];
    }
  }
}

TEST(PlanFleet, HtmlPageHoldsEachMachineByItsClassification) {
  const std::string page = ::testing::TempDir() + "/plan-page-" + std::to_string(getpid()) + ".html";
  PlanOptions options;
  options.machines = {FixturePath("fleet/oem-2011"), FixturePath("fleet/kek-2023-only")};
  options.updates = {FixturePath("microsoft/updates/DBUpdate2024.bin") + ":db"};
  options.html = page;
  std::ostringstream out, err;
  EXPECT_EQ(RunPlan(options, DriverUnderTest(), NOW, out, err), 1);
  const std::string html = ReadFileText(page);
  EXPECT_NE(html.find("id=\"machine-oem-2011\" class=\"safe\""), std::string::npos);
  EXPECT_NE(html.find("id=\"machine-kek-2023-only\" class=\"at-risk\""), std::string::npos);
  EXPECT_NE(out.str().find("kek-2023-only: at risk: blocked at step 1 (db)\n"), std::string::npos) << out.str();
  std::remove(page.c_str());
  options.html = "/no/such/folder/page.html";
  std::ostringstream again, refused;
  EXPECT_EQ(RunPlan(options, DriverUnderTest(), NOW, again, refused), 2);
  EXPECT_NE(refused.str().find("--html /no/such/folder/page.html: cannot be written"), std::string::npos) << refused.str();
}

}  // namespace
}  // namespace imagegate::testing
