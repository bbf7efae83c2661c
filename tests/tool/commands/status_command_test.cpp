// SPDX-License-Identifier: MIT
// `imagegate status`: the state of the fixture machines (Secure Boot on, setup mode, audit mode)
// in text and JSON, and exit 2 with nothing reported for a directory whose state cannot be read.
#include "tool/commands/status_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

using StatusFiles = ScratchFiles;

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// 2027-01-04T00:00:00Z: after the fixture certificates' notBefore.
constexpr std::time_t PINNED_NOW = 1799020800;

CommandRun Status(const std::string& directory, bool json = false, std::time_t now = PINNED_NOW) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunStatus({directory, json, now}, out, err);
  return {status, out.str(), err.str()};
}

TEST(StatusCommand, ShowsAMachineWithSecureBootOn) {
  const std::string directory = FixturePath("efivars-status/secure-boot-on");
  const CommandRun run = Status(directory);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Secure Boot state in " + directory +
                         "\n"
                         "  SecureBoot: 1 (on)\n"
                         "  SetupMode: 0 (off)\n"
                         "  AuditMode: 0 (off)\n"
                         "  DeployedMode: 1 (on)\n"
                         "  PK: 1 entry (1 EFI_CERT_X509_GUID)\n"
                         "    CN=imagegate Unrelated Signer\n"
                         "      valid 2026-12-23T22:20:49Z to 2046-12-18T22:20:49Z\n"
                         "  KEK: 1 entry (1 EFI_CERT_X509_GUID)\n"
                         "    CN=imagegate Unrelated Signer\n"
                         "      valid 2026-12-23T22:20:49Z to 2046-12-18T22:20:49Z\n"
                         "  db: 1 entry (1 EFI_CERT_X509_GUID)\n"
                         "    CN=imagegate Test Root CA\n"
                         "      valid 2026-12-23T22:20:47Z to 2046-12-18T22:20:47Z\n"
                         "  dbx: 3 entries (2 EFI_CERT_SHA256_GUID, 1 EFI_CERT_X509_SHA256_GUID)\n"
                         "  dbt: 1 entry (1 EFI_CERT_X509_GUID)\n"
                         "    CN=imagegate Test Timestamping\n"
                         "      valid 2026-12-23T22:20:49Z to 2046-02-21T22:20:49Z\n"
                         "  (firmware does not check certificate validity dates: an expired certificate still verifies)\n");
}

// Microsoft's CAs against three clocks: the 2011 CAs expire in June and October 2026, the 2023
// ones in 2035 and 2038; the boundary is one year ahead of now, and a certificate before its
// notBefore is flagged too. The flag is the report's own: firmware never reads the dates.
TEST(StatusCommand, FlagsCertificatesByTheirValidityDates) {
  struct Case {
    const char* now;
    std::time_t seconds;
    const char* kek2011;
    const char* db2011;  // Windows Production PCA 2011 (to 2026-10-19T18:51:42Z)
    const char* pk;      // the fixture PK, valid from 2026-12-23T22:20:49Z
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", 1767225600, "expires within a year", "expires within a year", "not yet valid"},
      {"2027-01-04T00:00:00Z", 1799020800, "expired", "expired", "valid"},
      {"2025-10-19T18:51:41Z", 1760899901, "expires within a year", "valid", "not yet valid"},
      {"2025-10-19T18:51:43Z", 1760899903, "expires within a year", "expires within a year", "not yet valid"},
      {"2026-10-19T18:51:42Z", 1792435902, "expired", "expires within a year", "not yet valid"},
      {"2026-10-19T18:51:43Z", 1792435903, "expired", "expired", "not yet valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const CommandRun run = Status(FixturePath("efivars-status/microsoft"), true, c.seconds);
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json state = nlohmann::json::parse(run.out);
    const nlohmann::json& kek = state["databases"]["KEK"]["certificates"];
    const nlohmann::json& db = state["databases"]["db"]["certificates"];
    ASSERT_EQ(kek.size(), 2u);
    ASSERT_EQ(db.size(), 4u);
    EXPECT_EQ(kek[0]["expiry"], c.kek2011);
    EXPECT_EQ(kek[1]["expiry"], "valid") << "the 2023 KEK CA";
    EXPECT_EQ(db[0]["expiry"], c.db2011);
    EXPECT_EQ(db[2]["expiry"], "valid");
    EXPECT_EQ(db[3]["expiry"], "valid");
    EXPECT_EQ(state["databases"]["PK"]["certificates"][0]["expiry"], c.pk);
  }
  const CommandRun run = Status(FixturePath("efivars-status/microsoft"), true, 1767225600);
  const nlohmann::json pca = nlohmann::json::parse(run.out)["databases"]["db"]["certificates"][0];
  EXPECT_EQ(pca["not_before"], "2011-10-19T18:41:42Z");
  EXPECT_EQ(pca["not_after"], "2026-10-19T18:51:42Z");
  EXPECT_EQ(pca["subject"],
            "CN=Microsoft Windows Production PCA 2011,O=Microsoft Corporation,L=Redmond,ST=Washington,C=US");
}

TEST(StatusCommand, JsonOfEachFixtureMachine) {
  struct Case {
    const char* directory;
    int secureBoot, setupMode, auditMode, deployedMode;
    bool pk, kek, dbx;
  };
  const Case cases[] = {
      {"secure-boot-on", 1, 0, 0, 1, true, true, true},
      {"setup-mode", 0, 1, 0, 0, false, false, false},
      {"audit-mode", 0, 1, 1, 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const CommandRun run = Status(FixturePath(std::string("efivars-status/") + c.directory), true);
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json state = nlohmann::json::parse(run.out);
    EXPECT_EQ(state["secure_boot"], c.secureBoot);
    EXPECT_EQ(state["setup_mode"], c.setupMode);
    EXPECT_EQ(state["audit_mode"], c.auditMode);
    EXPECT_EQ(state["deployed_mode"], c.deployedMode);
    EXPECT_EQ(!state["databases"]["PK"].is_null(), c.pk);
    EXPECT_EQ(!state["databases"]["KEK"].is_null(), c.kek);
    EXPECT_EQ(!state["databases"]["dbx"].is_null(), c.dbx);
    EXPECT_EQ(state["databases"]["db"]["subjects"], nlohmann::json::array({"CN=imagegate Test Root CA"}));
    EXPECT_EQ(state["databases"]["db"]["types"]["EFI_CERT_X509_GUID"], 1);
    EXPECT_EQ(state["inconsistent"], nlohmann::json::array()) << "each fixture machine is in a state UEFI allows";
  }
}

// A state the Secure Boot modes rule out is shown, and flagged with what is wrong in it.
TEST_F(StatusFiles, FlagsAStateTheSecureBootModesRuleOut) {
  const std::filesystem::path machine = ScratchDirectory() / "no-pk";
  std::filesystem::copy(FixturePath("efivars-status/secure-boot-on"), machine);
  std::filesystem::remove(machine / "PK-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  CommandRun run = Status(machine.string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n  WARNING: SecureBoot is 1 with no PK enrolled"), std::string::npos) << run.out;
  run = Status(machine.string(), true);
  EXPECT_EQ(nlohmann::json::parse(run.out)["inconsistent"],
            nlohmann::json::array({"SecureBoot is 1 with no PK enrolled (enforcing needs user or deployed mode, which need a PK)",
                                   "SetupMode is 0 although no PK is enrolled"}));
}

TEST_F(StatusFiles, RefusesADirectoryWhoseStateCannotBeRead) {
  const std::filesystem::path scratch = ScratchDirectory();
  const std::string machine = FixturePath("efivars-status/secure-boot-on/");
  const std::string globalGuid = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  std::filesystem::create_directories(scratch / "empty");
  std::filesystem::create_directories(scratch / "plain");
  std::ofstream(scratch / "plain" / "notes.txt") << "not a variable";
  std::filesystem::create_directories(scratch / "no-modes");
  std::filesystem::copy_file(machine + "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f",
                             scratch / "no-modes" / "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  // A two-byte SecureBoot, and a db whose list claims more bytes than it has.
  std::filesystem::create_directories(scratch / "wide-mode");
  std::ofstream(scratch / "wide-mode" / ("SecureBoot" + globalGuid), std::ios::binary) << std::string("\x06\0\0\0\x01\x01", 6);
  std::filesystem::create_directories(scratch / "bad-db");
  std::filesystem::copy_file(machine + "SecureBoot" + globalGuid, scratch / "bad-db" / ("SecureBoot" + globalGuid));
  Bytes db = ReadFile(machine + "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  db.resize(db.size() - 1);
  {
    std::ofstream file(scratch / "bad-db" / "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f", std::ios::binary);
    file.write(reinterpret_cast<const char*>(db.data()), static_cast<std::streamsize>(db.size()));
  }
  struct Case {
    std::string directory;
    const char* reason;
  };
  const Case cases[] = {
      {"/nonexistent/efivars", "No such file or directory (and no /nonexistent either: the system was not booted through UEFI)"},
      {(scratch / "empty" / "efivars").string(), "No such file or directory (efivarfs is not mounted: mount -t efivarfs"},
      {machine + "SecureBoot" + globalGuid, "Not a directory"},
      {(scratch / "empty").string(), "empty (efivarfs is not mounted"},
      {(scratch / "plain").string(), "no file is named Name-GUID"},
      {(scratch / "no-modes").string(), "neither SecureBoot nor SetupMode"},
      {(scratch / "wide-mode").string(), "2 data bytes where a mode variable has one"},
      {(scratch / "bad-db").string(), "db-d719b2cb"},
  };
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(c.directory + (json ? " --json" : ""));
      const CommandRun run = Status(c.directory, json);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("the Secure Boot state cannot be read"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace imagegate::testing
