// SPDX-License-Identifier: MIT
// The firmware's authenticated write over Microsoft's own signed KEK, db and dbx updates
// (tests/fixtures/microsoft): which key lets each through, what is added, and the refusals of a
// tampered or malformed update; and over a db write signed without EFI_VARIABLE_APPEND_WRITE by
// the test PKI's other.crt (tests/fixtures/fleet/updates), which replaces the value.
#include "platform/inputs/authenticated_write.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "platform/inputs/signature_list_builder.hpp"

namespace imagegate {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fixture(const std::string& relative) {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(file.good()) << relative;
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// An update file split as the firmware reads it: EFI_TIME, then the WIN_CERTIFICATE_UEFI_GUID of
// dwLength bytes, then the payload.
AuthenticatedUpdate UpdateFile(const std::string& relative) {
  const Bytes bytes = Fixture(relative);
  const size_t length = bytes[16] | bytes[17] << 8 | bytes[18] << 16 | size_t{bytes[19]} << 24;
  return {Bytes(bytes.begin(), bytes.begin() + 16 + length), Bytes(bytes.begin() + 16 + length, bytes.end())};
}

AuthenticatedUpdate MicrosoftUpdate(const std::string& name) { return UpdateFile("microsoft/updates/" + name); }

EfivarsVariable Keys(const std::string& der) { return {0x27, BuildCertificateListBytes(Fixture(der))}; }

SecureBootState Machine(const std::string& pk, const std::string& kek) {
  SecureBootState state;
  state.pk = Keys(pk);
  state.kek = Keys(kek);
  state.setupMode = EfivarsVariable{0x06, {0}};
  return state;
}

const std::string OEM_PK = "microsoft/windows-oem-devices-pk.der";
const std::string KEK_2011 = "microsoft/kek-ca-2011.der";
const std::string KEK_2023 = "microsoft/kek-2k-ca-2023.der";
const std::string KEK_UPDATE = "KEKUpdate_Microsoft_PK3d8660c0.bin";

TEST(AuthenticatedWrite, EachUpdateIsLetThroughOnlyByItsKey) {
  struct Case {
    const char* name;
    std::string update;
    KeyDatabase target;
    SecureBootState machine;
    std::function<void(AuthenticatedUpdate&)> change;
    bool accepted;
    std::string reason;  // the start of the record's reason
    uint64_t added;      // entries added when accepted
  };
  const auto none = [](AuthenticatedUpdate&) {};
  const Case cases[] = {
      {"KEK update under the OEM PK", KEK_UPDATE, KeyDatabase::KEK, Machine(OEM_PK, KEK_2011), none, true,
       "its signature verifies under a PK certificate", 1},
      {"KEK update under another PK", KEK_UPDATE, KeyDatabase::KEK, Machine("pki/root.der", KEK_2011), none, false,
       "its signature does not verify under any PK certificate for \"KEK\"", 0},
      {"KEK update checked against KEK, not PK", KEK_UPDATE, KeyDatabase::KEK, Machine("pki/root.der", OEM_PK), none, false,
       "its signature does not verify under any PK certificate", 0},
      {"db update under KEK CA 2011", "DBUpdate2024.bin", KeyDatabase::db, Machine(OEM_PK, KEK_2011), none, true,
       "its signature verifies under a KEK certificate", 1},
      {"db update under only KEK 2K CA 2023", "DBUpdate2024.bin", KeyDatabase::db, Machine(OEM_PK, KEK_2023), none, false,
       "its signature does not verify under any KEK certificate for \"db\"", 0},
      {"db update given for dbx", "DBUpdate2024.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011), none, false,
       "its signature does not verify under any KEK certificate for \"dbx\": it is signed for \"db\"", 0},
      {"dbx update under KEK CA 2011", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011), none, true,
       "its signature verifies under a KEK certificate", 443},
      {"dbx update under only KEK 2K CA 2023", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2023), none, false,
       "its signature does not verify", 0},
      {"a payload byte changed", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011),
       [](AuthenticatedUpdate& u) { u.payload.back() ^= 1; }, false, "its signature does not verify", 0},
      {"a non-zero TimeZone", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011),
       [](AuthenticatedUpdate& u) { u.authentication[12] = 0x3C; }, false, "its EFI_TIME has a non-zero", 0},
      {"a non-zero Nanosecond", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011),
       [](AuthenticatedUpdate& u) { u.authentication[11] = 1; }, false, "its EFI_TIME has a non-zero", 0},
      {"a non-zero Pad2", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011),
       [](AuthenticatedUpdate& u) { u.authentication[15] = 1; }, false, "its EFI_TIME has a non-zero", 0},
      {"wRevision 0x0100", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011),
       [](AuthenticatedUpdate& u) { u.authentication[21] = 0x01; }, false, "its WIN_CERTIFICATE_UEFI_GUID's wRevision", 0},
      {"wCertificateType 0x0002", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011),
       [](AuthenticatedUpdate& u) { u.authentication[22] = 0x02, u.authentication[23] = 0; }, false,
       "its WIN_CERTIFICATE_UEFI_GUID's wCertificateType", 0},
      {"another CertType", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011),
       [](AuthenticatedUpdate& u) { u.authentication[24] ^= 1; }, false, "its WIN_CERTIFICATE_UEFI_GUID's CertType", 0},
      {"dwLength past its payload", "DBXUpdate.bin", KeyDatabase::dbx, Machine(OEM_PK, KEK_2011),
       [](AuthenticatedUpdate& u) { u.authentication[17] += 1; }, false, "its WIN_CERTIFICATE_UEFI_GUID's dwLength", 0},
      {"unsigned lists outside setup mode", "", KeyDatabase::db, Machine(OEM_PK, KEK_2011), none, false,
       "it is not signed", 0},
      {"unsigned lists with no PK", "", KeyDatabase::db, [] {
         SecureBootState state = Machine(OEM_PK, KEK_2011);
         state.pk.reset();
         return state;
       }(), none, true, "accepted without a signature check: the machine is in setup mode (no PK is enrolled)", 1},
      {"a KEK update under another PK with SetupMode 1", KEK_UPDATE, KeyDatabase::KEK, [] {
         SecureBootState state = Machine("pki/root.der", KEK_2011);
         state.setupMode->data = {1};
         return state;
       }(), none, true, "accepted without a signature check: the machine is in setup mode (SetupMode is 1)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthenticatedUpdate update =
        c.update.empty() ? AuthenticatedUpdate{{}, BuildCertificateListBytes(Fixture("pki/root.der"))} : MicrosoftUpdate(c.update);
    c.change(update);
    const AuthenticatedWrite write = WriteAuthenticated(c.machine, update, c.target);
    EXPECT_EQ(write.record.accepted, c.accepted);
    EXPECT_EQ(write.record.reason.rfind(c.reason, 0), 0u) << write.record.reason;
    const std::optional<EfivarsVariable>& before = StateVariable(c.machine, c.target);
    const std::optional<EfivarsVariable>& after = StateVariable(write.after, c.target);
    if (!c.accepted) {
      EXPECT_TRUE(write.record.added.empty());
      EXPECT_EQ(after.has_value(), before.has_value());
      if (before && after) {
        EXPECT_EQ(after->data, before->data);
      }
      continue;
    }
    EXPECT_EQ(write.record.entries - write.record.alreadyPresent, c.added);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->attributes, 0x27u) << "stored without EFI_VARIABLE_APPEND_WRITE";
    const Bytes held = before ? before->data : Bytes{};
    EXPECT_EQ(Bytes(after->data.begin(), after->data.begin() + static_cast<std::ptrdiff_t>(held.size())), held);
    EXPECT_EQ(Bytes(after->data.begin() + static_cast<std::ptrdiff_t>(held.size()), after->data.end()), write.record.added);
  }
}

// The firmware's append adds only entries not yet held: the second write of the same update adds
// nothing and leaves the value as the first left it.
TEST(AuthenticatedWrite, TheSameAppendTwiceAddsNothingTheSecondTime) {
  for (const auto& [name, target] : {std::pair{"DBXUpdate.bin", KeyDatabase::dbx}, std::pair{"DBUpdate2024.bin", KeyDatabase::db}}) {
    SCOPED_TRACE(name);
    const AuthenticatedUpdate update = MicrosoftUpdate(name);
    const AuthenticatedWrite first = WriteAuthenticated(Machine(OEM_PK, KEK_2011), update, target);
    ASSERT_TRUE(first.record.accepted);
    const AuthenticatedWrite second = WriteAuthenticated(first.after, update, target);
    EXPECT_TRUE(second.record.accepted);
    EXPECT_EQ(second.record.alreadyPresent, first.record.entries);
    EXPECT_TRUE(second.record.added.empty());
    EXPECT_EQ(StateVariable(second.after, target)->data, StateVariable(first.after, target)->data);
  }
}

TEST(AuthenticatedWrite, TheTargetIsTheDatabaseWhoseKeyVerifiesTheSignature) {
  const SecureBootState machine = Machine(OEM_PK, KEK_2011);
  EXPECT_EQ(TargetsSignedFor(machine, MicrosoftUpdate(KEK_UPDATE)), std::vector<KeyDatabase>{KeyDatabase::KEK});
  EXPECT_EQ(TargetsSignedFor(machine, MicrosoftUpdate("DBUpdate2024.bin")), std::vector<KeyDatabase>{KeyDatabase::db});
  EXPECT_EQ(TargetsSignedFor(machine, MicrosoftUpdate("DBXUpdate.bin")), std::vector<KeyDatabase>{KeyDatabase::dbx});
  EXPECT_TRUE(TargetsSignedFor(Machine(OEM_PK, KEK_2023), MicrosoftUpdate("DBXUpdate.bin")).empty());
}

// db holds both Microsoft CAs; the write holds the UEFI CA 2011 alone, which db already has, so an
// append would leave db as it was.
TEST(AuthenticatedWrite, AWriteSignedWithoutAppendReplacesTheValue) {
  SecureBootState machine = Machine("pki/root.der", "pki/other.der");
  machine.db = EfivarsVariable{0x27, BuildCertificateListBytes(Fixture("microsoft/windows-production-pca-2011.der"))};
  const Bytes uefiCa = BuildCertificateListBytes(Fixture("microsoft/uefi-ca-2011.der"));
  machine.db->data.insert(machine.db->data.end(), uefiCa.begin(), uefiCa.end());
  const AuthenticatedUpdate update = UpdateFile("fleet/updates/db-replace.auth");
  const AuthenticatedWrite write = WriteAuthenticated(machine, update, KeyDatabase::db);
  ASSERT_TRUE(write.record.accepted) << write.record.reason;
  EXPECT_EQ(write.record.signer, Fixture("pki/other.der"));
  EXPECT_FALSE(write.record.append);
  EXPECT_EQ(write.record.timestampCheck.rfind("not checked", 0), 0u) << write.record.timestampCheck;
  ASSERT_TRUE(write.after.db.has_value());
  EXPECT_EQ(write.after.db->data, update.payload);
  EXPECT_EQ(write.after.db->attributes, 0x27u) << "stored without EFI_VARIABLE_APPEND_WRITE";
  EXPECT_EQ(write.record.added, update.payload);
  EXPECT_EQ(write.record.entries, 1u);

  EXPECT_FALSE(WriteAuthenticated(machine, update, KeyDatabase::dbx).record.accepted) << "signed for db only";
  EXPECT_FALSE(WriteAuthenticated(Machine(OEM_PK, KEK_2011), update, KeyDatabase::db).record.accepted)
      << "other.crt is no KEK there";
}

}  // namespace
}  // namespace imagegate
