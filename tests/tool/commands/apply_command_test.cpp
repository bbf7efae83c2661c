// SPDX-License-Identifier: MIT
// `imagegate apply` over efivarfs folders built here from Microsoft's keys and signed updates
// (tests/fixtures/microsoft) and over the fleet machine test-keys with the updates its KEK signed:
// the folder it writes, chained writes, a replacing write, and what it never touches.
#include "tool/commands/apply_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/include/guids.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "tool/commands/status_command.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

using ApplyFolders = ScratchFiles;
using json = nlohmann::json;

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

CommandRun Apply(const std::string& in, const std::string& update, const std::string& out, const std::string& variable = "",
                 bool asJson = true) {
  ApplyOptions options{in, FixturePath(update), variable, out, asJson};
  std::ostringstream text;
  std::ostringstream err;
  const int status = RunApply(options, text, err);
  return {status, text.str(), err.str()};
}

void WriteVariable(const std::filesystem::path& folder, const std::string& name, const EFI_GUID& vendor, uint32_t attributes,
                   const Bytes& data) {
  Bytes bytes = {static_cast<uint8_t>(attributes), static_cast<uint8_t>(attributes >> 8), 0, 0};
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::filesystem::create_directories(folder);
  WriteScratchFile((folder / EfivarsFileName(name, vendor)).lexically_relative(ScratchDirectory()).string(), bytes);
}

// A machine in user mode whose PK is the Windows OEM Devices PK and whose KEK holds the given CA.
std::filesystem::path UserModeMachine(const std::string& name, const std::string& kek) {
  const std::filesystem::path folder = ScratchDirectory() / name;
  WriteVariable(folder, "PK", EFI_GLOBAL_VARIABLE, 0x27,
                BuildCertificateListBytes(ReadFixture("microsoft/windows-oem-devices-pk.der")));
  WriteVariable(folder, "KEK", EFI_GLOBAL_VARIABLE, 0x27, BuildCertificateListBytes(ReadFixture("microsoft/" + kek)));
  WriteVariable(folder, "SetupMode", EFI_GLOBAL_VARIABLE, 0x06, {0});
  WriteVariable(folder, "SecureBoot", EFI_GLOBAL_VARIABLE, 0x06, {1});
  return folder;
}

std::map<std::string, Bytes> FolderFiles(const std::filesystem::path& folder) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files[entry.path().filename()] = ReadFile(entry.path());
  return files;
}

// The lists after the update's EFI_TIME and WIN_CERTIFICATE_UEFI_GUID (dwLength bytes).
Bytes UpdatePayload(const std::string& relative) {
  const Bytes update = ReadFixture(relative);
  const size_t length = update[16] | update[17] << 8 | update[18] << 16 | size_t{update[19]} << 24;
  return Bytes(update.begin() + 16 + static_cast<std::ptrdiff_t>(length), update.end());
}

// KEK, then db, then dbx, each written to the folder the one before made; every other file goes
// along unchanged, and status reads the last folder as a machine.
TEST_F(ApplyFolders, ChainedWritesAddKekThenDbThenDbx) {
  const std::filesystem::path machine = UserModeMachine("machine", "kek-ca-2011.der");
  const auto before = FolderFiles(machine);
  const std::string one = (ScratchDirectory() / "one").string(), two = (ScratchDirectory() / "two").string(),
                    three = (ScratchDirectory() / "three").string();

  const CommandRun kek = Apply(machine, "microsoft/updates/KEKUpdate_Microsoft_PK3d8660c0.bin", one);
  ASSERT_EQ(kek.status, 0) << kek.err;
  EXPECT_EQ(json::parse(kek.out)["variable"], "KEK") << "found from the signature, with no --var";
  EXPECT_EQ(json::parse(kek.out)["key"], "PK");
  const CommandRun db = Apply(one, "microsoft/updates/DBUpdate2024.bin", two);
  ASSERT_EQ(db.status, 0) << db.err;
  EXPECT_EQ(json::parse(db.out)["adds"][0]["subject"], "CN=Windows UEFI CA 2023,O=Microsoft Corporation,C=US");
  const CommandRun dbx = Apply(two, "microsoft/updates/DBXUpdate.bin", three, "", false);
  ASSERT_EQ(dbx.status, 0) << dbx.err;
  EXPECT_NE(dbx.out.find("added 443 SHA-256 digests, 0 already present"), std::string::npos) << dbx.out;

  EXPECT_EQ(FolderFiles(machine), before) << "the input folder is never written";
  auto last = FolderFiles(three);
  const std::string kekFile = EfivarsFileName("KEK", EFI_GLOBAL_VARIABLE);
  const Bytes kekValue = last[kekFile];
  EXPECT_EQ(kekValue[0], 0x27) << "stored without EFI_VARIABLE_APPEND_WRITE";
  EXPECT_EQ(Bytes(kekValue.begin() + 4, kekValue.end()),
            Concatenated({BuildCertificateListBytes(ReadFixture("microsoft/kek-ca-2011.der")), UpdatePayload("microsoft/updates/KEKUpdate_Microsoft_PK3d8660c0.bin")}));
  for (const auto& [name, bytes] : before) {
    if (name != kekFile) {
      EXPECT_EQ(last[name], bytes) << name;
    }
  }

  StatusOptions status{three, true};
  std::ostringstream out, err;
  ASSERT_EQ(RunStatus(status, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("KEK 2K CA 2023"), std::string::npos);
  EXPECT_NE(out.str().find("Windows UEFI CA 2023"), std::string::npos);
}

// On test-keys (KEK: the test PKI's other.crt), the dbx append adds grub's digest, and the db
// write signed without EFI_VARIABLE_APPEND_WRITE leaves db holding its payload alone.
TEST_F(ApplyFolders, TheTestKeysUpdatesAppendToDbxThenReplaceDb) {
  const std::string machine = FixturePath("fleet/test-keys/efivars");
  const std::string one = (ScratchDirectory() / "one").string(), two = (ScratchDirectory() / "two").string();
  const std::string dbFile = EfivarsFileName("db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  const std::string dbxFile = EfivarsFileName("dbx", EFI_IMAGE_SECURITY_DATABASE_GUID);

  const CommandRun dbx = Apply(machine, "fleet/updates/dbx-revoke-grub.auth", one);
  ASSERT_EQ(dbx.status, 0) << dbx.err;
  const json appended = json::parse(dbx.out);
  EXPECT_EQ(appended["variable"], "dbx");
  EXPECT_EQ(appended["write"], "append");
  EXPECT_EQ(appended["added"], 1);
  const CommandRun db = Apply(one, "fleet/updates/db-replace.auth", two);
  ASSERT_EQ(db.status, 0) << db.err;
  const json replaced = json::parse(db.out);
  EXPECT_EQ(replaced["variable"], "db");
  EXPECT_EQ(replaced["key"], "KEK");
  EXPECT_EQ(replaced["write"], "replace");
  EXPECT_EQ(replaced["timestamp_check"].get<std::string>().rfind("not checked", 0), 0u) << replaced["timestamp_check"];

  auto last = FolderFiles(two);
  EXPECT_EQ(last[dbFile], Concatenated({{0x27, 0, 0, 0}, UpdatePayload("fleet/updates/db-replace.auth")}))
      << "db is the update's one list, stored without EFI_VARIABLE_APPEND_WRITE";
  EXPECT_EQ(last[dbxFile], FolderFiles(one)[dbxFile]) << "the dbx write survives the db write";
  StatusOptions status{two, true};
  std::ostringstream out, err;
  ASSERT_EQ(RunStatus(status, out, err), 0) << err.str();
  EXPECT_EQ(out.str().find("Windows Production PCA 2011"), std::string::npos) << "replaced, not kept";
}

TEST_F(ApplyFolders, RefusalsAndUnusableInputsWriteNothing) {
  const std::filesystem::path kek2023 = UserModeMachine("kek-2023", "kek-2k-ca-2023.der");
  const std::filesystem::path kek2011 = UserModeMachine("kek-2011", "kek-ca-2011.der");
  const std::filesystem::path used = ScratchDirectory() / "used";
  std::filesystem::create_directories(used);
  WriteScratchFile("used/note", {1});
  struct Case {
    const char* name;
    std::filesystem::path in;
    std::string update, variable;
    std::filesystem::path out;
    int status;
    std::string said;  // on out for a refusal, on err for exit 2
  };
  const Case cases[] = {
      {"a db update the machine's KEK did not sign", kek2023, "microsoft/updates/DBUpdate2024.bin", "db", ScratchDirectory() / "a", 1,
       "refused: its signature does not verify under any KEK certificate for \"db\"\n  signed by CN=Microsoft Windows UEFI "
       "Key Exchange Key"},
      {"a db update given for dbx", kek2011, "microsoft/updates/DBUpdate2024.bin", "dbx", ScratchDirectory() / "b", 1,
       "it is signed for \"db\""},
      {"no --var and no key that verifies it", kek2023, "microsoft/updates/DBXUpdate.bin", "", ScratchDirectory() / "c", 2,
       "its signature verifies for none of KEK (under the machine's PK), db, dbx and dbt (under its KEK); it is signed by "
       "CN=Microsoft Windows UEFI Key Exchange Key"},
      {"an --out that holds a file", kek2011, "microsoft/updates/DBXUpdate.bin", "", used, 2, "is not empty"},
      {"an --out that is the input", kek2011, "microsoft/updates/DBXUpdate.bin", "", kek2011, 2, "is not empty"},
      {"a certificate given as the update", kek2011, "microsoft/kek-ca-2011.der", "", ScratchDirectory() / "d", 2,
       "not an EFI_VARIABLE_AUTHENTICATION_2 update or signature lists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = FolderFiles(c.in);
    const bool outExisted = std::filesystem::exists(c.out);
    const auto outBefore = outExisted ? FolderFiles(c.out) : std::map<std::string, Bytes>{};
    const CommandRun run = Apply(c.in, c.update, c.out, c.variable, false);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE((c.status == 1 ? run.out : run.err).find(c.said), std::string::npos) << run.out << run.err;
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(FolderFiles(c.in), before);
    EXPECT_EQ(std::filesystem::exists(c.out), outExisted);
    if (outExisted) {
      EXPECT_EQ(FolderFiles(c.out), outBefore);
    }
  }
}

}  // namespace
}  // namespace imagegate::testing
