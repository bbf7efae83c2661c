// SPDX-License-Identifier: MIT
// What `imagegate verify` says the driver did, held to what the driver returned and recorded: each
// image under each database and machine state is judged again through JudgeImage with the same
// variables, and every claim of the reason (audit mode let it run, a db entry verified it, a dbx
// entry revokes it) must be borne out by the status, the execution-information entries, the
// verifying-entry record and the crypto service's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "driver/include/crypto_service.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/verify/variable_attributes.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "tool/judging/image_judgement.hpp"
#include "../tool_test_support.hpp"
#include "tool/commands/verify_inputs.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::json;

constexpr UINT32 BOOT_SERVICE_ONLY = EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct MachineState {
  const char* name;
  uint8_t secureBoot;
  std::optional<MachineVariable> auditMode;
};

const MachineState MACHINE_STATES[] = {
    {"secure-boot-off", 0, std::nullopt},
    {"secure-boot-off-audit-1", 0, MachineVariable{FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {1}}},
    {"audit-0", 1, MachineVariable{FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {0}}},
    {"audit-1", 1, MachineVariable{FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {1}}},
    {"audit-01-00", 1, MachineVariable{FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {1, 0}}},
    {"audit-0-boot-service-only", 1, MachineVariable{BOOT_SERVICE_ONLY, {0}}},
    {"audit-1-boot-service-only", 1, MachineVariable{BOOT_SERVICE_ONLY, {1}}},
    {"audit-01-00-boot-service-only", 1, MachineVariable{BOOT_SERVICE_ONLY, {1, 0}}},
};

void WriteEfivarsFile(const std::filesystem::path& directory, const char* name, const MachineVariable& variable) {
  std::ofstream file(directory / EfivarsFileName(name, EFI_GLOBAL_VARIABLE), std::ios::binary);
  file.write(reinterpret_cast<const char*>(&variable.attributes), sizeof variable.attributes);
  file.write(reinterpret_cast<const char*>(variable.data.data()), static_cast<std::streamsize>(variable.data.size()));
}

std::string WriteMachine(const MachineState& state) {
  const std::filesystem::path directory = ScratchDirectory() / state.name;
  std::filesystem::create_directories(directory);
  WriteEfivarsFile(directory, "SecureBoot", MachineVariable{FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {state.secureBoot}});
  if (state.auditMode) WriteEfivarsFile(directory, "AuditMode", *state.auditMode);
  return directory.string();
}

std::vector<std::string> Images() {
  std::vector<std::string> images;
  for (const auto& entry : std::filesystem::directory_iterator(FixturePath("signed"))) {
    if (entry.path().extension() == ".efi") images.push_back(entry.path().string());
  }
  std::sort(images.begin(), images.end());
  images.push_back(FixturePath("images/tiny-x64.efi"));
  images.push_back(FixturePath("images/tiny-x64.sbsign.efi"));
  return images;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The dbx offsets of the entries the crypto service said name a certificate of the image: the
// entry's data follows its 16-byte owner.
std::vector<uint64_t> ForbiddingEntryOffsets(const Judgement& judgement, const Bytes& dbx) {
  std::vector<uint64_t> offsets;
  for (const CryptoCallRecord& call : judgement.cryptoRecords) {
    if (call.operation != P7_OP_CHECK_FORBIDDEN || P7EntryNamesNothing(call.status) || call.reference.empty()) continue;
    for (uint64_t at = 0; at + sizeof(EFI_GUID) + call.reference.size() <= dbx.size(); ++at) {
      if (std::memcmp(dbx.data() + at + sizeof(EFI_GUID), call.reference.data(), call.reference.size()) == 0) {
        offsets.push_back(at);
      }
    }
  }
  return offsets;
}

TEST(VerifyCommandScenarioRecords, EveryClaimOfTheReasonIsWhatTheDriverRecorded) {
  const std::vector<std::string> images = Images();
  const std::vector<std::string> dbs = {"pki/root.der", "pki/other.der", ""};
  const std::vector<std::string> dbxs = {"", "pki/leaf.der", "pki/leaf-tbs-sha256.esl"};
  for (const MachineState& state : MACHINE_STATES) {
    const std::string machine = WriteMachine(state);
    for (const std::string& db : dbs) {
      for (const std::string& dbx : dbxs) {
        VerifyOptions options;
        options.paths = images;
        options.efivars = machine;
        if (!db.empty()) options.db = {FixturePath(db)};
        if (!dbx.empty()) options.dbx = {FixturePath(dbx)};
        options.json = true;
        options.jobs = 1;
        const VerifyRun run = RunVerifyHere(options);
        ASSERT_NE(run.status, 2) << run.err;
        const json document = json::parse(run.out);
        RunRecord inputs;
        const MachineVariables variables = ReadVariables(options, &inputs);
        const Bytes noDbx;
        for (const json& record : document["images"]) {
          const std::string path = record["path"].get<std::string>();
          SCOPED_TRACE(std::string(state.name) + " db=" + db + " dbx=" + dbx + " " + path);
          Bytes image = ReadFile(path);
          std::string error;
          const std::optional<Judgement> judgement = JudgeImage(variables, image, ImageOriginChoice::Fixed,
                                                                u"image.efi", DriverUnderTest(), u"", error, true);
          ASSERT_TRUE(judgement) << error;
          const std::vector<ExecutionInfoEntry> entries = DecodeExecutionInfo(judgement->executionInfo).value();
          const bool allowed = !EFI_ERROR(judgement->status);
          const std::string reason = record["reason"].get<std::string>();
          const std::string cause = record["cause"].is_string() ? record["cause"].get<std::string>() : "";
          EXPECT_EQ(record["allowed"].get<bool>(), allowed);

          bool auditEntries = false;
          for (const ExecutionInfoEntry& entry : entries) {
            auditEntries = auditEntries || (entry.action & EFI_IMAGE_EXECUTION_INITIALIZED) != 0;
          }
          EXPECT_EQ(Has(reason, "audit mode lets every image run"), allowed && auditEntries) << reason;

          if (Has(reason, "verified by a db certificate")) {
            EXPECT_TRUE(judgement->verifiedOffset) << reason;
          }
          if (allowed && !auditEntries && judgement->verifiedOffset) {
            EXPECT_EQ(reason, "a signature is verified by a db certificate");
          }
          const json& verifying = record["verifying_db_entry"];
          EXPECT_EQ(verifying.is_null(), !judgement->verifiedOffset);
          if (judgement->verifiedOffset && !verifying.is_null()) {
            EXPECT_EQ(verifying["offset"].get<uint32_t>(), *judgement->verifiedOffset);
          }

          const std::vector<uint64_t> forbidding =
              ForbiddingEntryOffsets(*judgement, variables.dbx ? variables.dbx->data : noDbx);
          const std::string revoked = Has(cause, "revoked by the dbx entry at ") ? cause : reason;
          if (const size_t at = revoked.find("revoked by the dbx entry at "); at != std::string::npos) {
            const uint64_t offset = std::stoull(revoked.substr(at + std::strlen("revoked by the dbx entry at ")), nullptr, 16);
            EXPECT_NE(std::find(forbidding.begin(), forbidding.end(), offset), forbidding.end()) << revoked;
          }
          if (!allowed && !forbidding.empty()) {
            EXPECT_TRUE(Has(cause, "is revoked by the dbx entry at ")) << cause;
          }
          // Outside audit mode nothing is recorded for an image the driver lets run.
          if (allowed && !auditEntries) {
            EXPECT_TRUE(entries.empty());
          }
        }
      }
    }
  }
}

// An image the driver lets run unchecked leaves no record: the words for why come from the
// driver's own reading of "SecureBoot", over the whole of the variable's file.
TEST(VerifyCommandScenarioRecords, SecureBootIsOffOnlyWhereTheDriverTakesItSo) {
  const struct {
    const char* name;
    MachineVariable secureBoot;
    const char* reason;
  } cases[] = {
      {"off", {FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {0}}, "not checked: Secure Boot is off"},
      {"two-bytes", {FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {0, 0}}, "not checked: the policy for this origin lets images run unchecked"},
      {"non-volatile", {FIRMWARE_STATE_VARIABLE_ATTRIBUTES | EFI_VARIABLE_NON_VOLATILE, {0}},
       "not checked: the policy for this origin lets images run unchecked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path machine = ScratchDirectory() / c.name;
    std::filesystem::create_directories(machine);
    WriteEfivarsFile(machine, "SecureBoot", c.secureBoot);
    VerifyOptions options;
    options.paths = {FixturePath("images/tiny-x64.efi")};
    options.efivars = machine.string();
    options.origin = "option-rom";
    options.json = true;
    const VerifyRun run = RunVerifyHere(options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["images"][0]["reason"], c.reason);
  }
}

}  // namespace
}  // namespace imagegate::testing
