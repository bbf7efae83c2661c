// SPDX-License-Identifier: MIT
// Secure Boot verification end to end: signed and unsigned images from a USB or SATA disk,
// judged through FileAuthentication after end of DXE with the OpenSSL crypto service and real
// "db", "dbx" and "dbt" values, and what the driver leaves in the execution information.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto/authenticode_signed_data.hpp"
#include "platform/crypto/crypto_service.hpp"
#include "platform/inputs/database_input.hpp"
#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver/verify/image_fault.hpp"
#include "driver/verify/verify_handler.hpp"
#include "driver_fixture.hpp"
#include "platform/dxe/host_machine.hpp"
#include "scenario_catalogue.hpp"
#include "platform/inputs/signature_list_builder.hpp"

namespace imagegate::testing {
namespace {

using namespace paths;
using Bytes = std::vector<uint8_t>;

// SetDatabase stores the bare signature lists under these attributes, with no authentication
// header in front of the value. The time-based authenticated flag still belongs here, because the
// driver's own append to "db" in audit mode carries such a header.
constexpr UINT32 DB_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Both flags without EFI_VARIABLE_NON_VOLATILE. The driver believes "SecureBoot" 0 and "AuditMode"
// 1 in a volatile variable, so cases that add the non-volatile bit test the rejection of a stored
// imitation.
constexpr UINT32 SECURE_BOOT_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Offset within HostPhysicalPage() of the byte in which the driver marks the kind of boot media.
constexpr uint64_t LEGACY_DATA_BYTE = 0x4D0;

// A missing file fails the test through EXPECT, not ASSERT, because ASSERT cannot be used in a
// function that returns a value. The caller therefore goes on with empty bytes.
Bytes ReadFixture(const std::string& relative) {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(file.good()) << relative;
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Copies instead of casting, since the fields read here can lie at unaligned offsets. The result
// is in host byte order, which matches the little-endian PE and UEFI structures on a little-endian
// host.
uint32_t U32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// A signature database is a plain run of signature lists, so joining lists end to end gives a
// valid database. It also serves to put extra bytes behind a certificate.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Turns a DER certificate into a complete one-certificate signature list, ready to be a value of
// "db", "dbx" or "dbt" or a part of one.
Bytes Certificate(const char* name) { return BuildCertificateListBytes(ReadFixture(std::string("pki/") + name)); }

// The digest that osslsigncode signed into a fixture: the Authenticode digest of the unsigned base.
Bytes SignedDigestOf(const std::string& image) {
  // Follows the PE headers to the certificate table. The dword at 0x3C gives the PE header; 0xA8
  // behind it, in a 64-bit image, is the certificate directory: 24 bytes of signature and file
  // header, 112 of optional header, then four directories of 8 bytes. Its first dword is a file
  // offset, not an RVA.
  const Bytes file = ReadFixture("signed/" + image);
  const uint32_t pe = U32(file.data() + 0x3C);
  const uint32_t table = U32(file.data() + pe + 0xA8);
  const uint32_t length = U32(file.data() + table);
  // The first table entry opens with an 8-byte WIN_CERTIFICATE header that its length field
  // counts, so the SignedData starts at 8 and has length - 8 bytes.
  auto parsed = AuthenticodeSignedData::Parse(file.data() + table + 8, length - 8);
  EXPECT_NE(parsed, nullptr) << image;
  return parsed ? parsed->SignedDigest() : Bytes{};
}

// A one-entry X509_SHA384 list: the certificate's SHA-384 ToBeSignedHash and the revocation time
// of the SHA-256 entry in the given fixture list.
Bytes Sha384HashListWithTimeOf(const char* certificate, const char* sha256List) {
  const Bytes der = ReadFixture(std::string("pki/") + certificate);
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a pointer of its own.
  const unsigned char* at = der.data();
  X509* parsed = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
  Bytes entry;
  EXPECT_TRUE(parsed != nullptr && CertificateToBeSignedHash(parsed, EVP_sha384(), &entry));
  // X509_free accepts null, so this also holds after a failed parse.
  X509_free(parsed);
  const Bytes list = ReadFixture(std::string("pki/") + sha256List);
  const size_t timeAt = 28 + 16 + 32;  // list header, owner, SHA-256 hash
  // The time is copied from offset 76 and has 16 bytes. Behind a 48-byte SHA-384 hash it makes an
  // entry of 64 bytes. Taking it from the SHA-256 fixture keeps both hash types revoked at the
  // same moment.
  entry.insert(entry.end(), list.begin() + timeAt, list.begin() + timeAt + sizeof(EFI_TIME));
  return BuildSignatureListBytes(EFI_CERT_X509_SHA384_GUID, {entry}, static_cast<uint32_t>(entry.size()));
}

// A list with a single entry as long as the data given. The type is free: one verdict case passes
// EFI_CERT_X509_GUID with a certificate and four zero bytes behind it.
Bytes DigestList(const EFI_GUID& type, const Bytes& digest) {
  return BuildSignatureListBytes(type, {digest}, static_cast<uint32_t>(digest.size()));
}

// A one-entry list whose entry, and so its SignatureSize, is extra bytes longer.
Bytes Widened(Bytes list, uint32_t extra) {
  for (const size_t field : {size_t{16}, size_t{24}}) {
    const uint32_t grown = U32(list.data() + field) + extra;
    std::memcpy(list.data() + field, &grown, 4);
  }
  list.resize(list.size() + extra, 0xEE);
  return list;
}

// The part of an execution information entry that the tests compare: its action and the type of
// the signature list at its end.
struct RecordedEntry {
  UINT32 action;
  EFI_GUID listType;  // zero when the entry carries no signature list
};

class VerificationScenario : public PlatformTest {
 protected:
  // The devices and the crypto service are in place before the driver starts. End of DXE is
  // signalled after the start, since until then images from unlisted volumes are deferred with
  // EFI_ACCESS_DENIED instead of being judged.
  void SetUp() override {
    devices.AddBlockDevice(UsbDiskPartition(), true);
    devices.AddBlockDevice(SataDiskPartition(), false);
    devices.AddPciDevice(PciDevice(), 0);
    if (installCrypto) {
      ASSERT_EQ(crypto.Install(*firmware), EFI_SUCCESS);
    }
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    ASSERT_NE(security2, nullptr);
    firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    devices.InstallReadyToLock();
  }

  // Writes straight into the variable store. It may be called again after ArmVerification: the
  // driver reads the databases for the request at hand, so the next Load sees the new value.
  void SetDatabase(const char16_t* name, const Bytes& value) {
    firmware->Variables().Set(name, EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, value);
  }

  // The platform says verification may start: the driver reads its settings now.
  void ArmVerification() {
    // Static because the protocol database keeps this pointer after the method has returned.
    static UINT64 readyInterface = 0;
    // A null handle makes the installation create a new one. SecureBootSetup, SecureBoot and
    // AuditMode must be set before this point to count.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(firmware->InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface}}), EFI_SUCCESS);
  }

  // Judges an image as if it had been read from the given path, by default a file on the USB disk.
  // FileAuthentication takes a writable buffer, so the image is copied into a member that also
  // outlives the call.
  EFI_STATUS Load(const Bytes& image, const PathBytes& path = UsbDiskFile()) {
    loaded = image;
    return security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                         loaded.data(), loaded.size(), FALSE);
  }

  // Decodes the execution information table into its entries, oldest position first; no table
  // gives an empty result. It expects a device path in each entry it walks, so the test of a
  // malformed path, whose entry has none, reads the bytes itself.
  std::vector<RecordedEntry> Recorded() {
    std::vector<RecordedEntry> entries;
    const auto* bytes = static_cast<const uint8_t*>(ConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
    if (bytes == nullptr) return entries;
    uint64_t count;
    std::memcpy(&count, bytes, 8);
    // The entries follow the 8-byte count. Each is an action and a size of 4 bytes each, a
    // NUL-terminated UTF-16 name, a device path and possibly a signature list. The name and path
    // have no length field, so they must be walked to find the list.
    const uint8_t* entry = bytes + 8;
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t infoSize = U32(entry + 4);
      const uint8_t* at = entry + 8;
      while (at[0] != 0 || at[1] != 0) at += 2;
      // Steps over the two bytes of the name's NUL, to the first node of the path.
      at += 2;
      while (!(at[0] == END_DEVICE_PATH_TYPE && at[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) at += at[2] | (at[3] << 8);
      // Steps over the 4-byte end node, at which the walk stopped.
      at += 4;
      RecordedEntry recorded{U32(entry), {}};
      // Bytes left inside the entry are a signature list, which begins with its type GUID. With
      // none left, the type stays zero.
      if (at < entry + infoSize) std::memcpy(&recorded.listType, at, sizeof(EFI_GUID));
      entries.push_back(recorded);
      // The size counts the whole entry, its action and size fields included, so it leads directly
      // to the next one.
      entry += infoSize;
    }
    return entries;
  }

  // The actions in table order. Comparing the whole vector also catches an entry too many; an
  // empty one means that nothing was recorded.
  std::vector<UINT32> RecordedActions() {
    std::vector<UINT32> actions;
    for (const RecordedEntry& entry : Recorded()) actions.push_back(entry.action);
    return actions;
  }

  // Null until the driver has published a verifying entry.
  const VerifiedEntryTableRecord* VerifiedEntry() {
    return static_cast<const VerifiedEntryTableRecord*>(ConfigurationTable(VERIFIED_ENTRY_TABLE_GUID));
  }

  // The "dbx" entry the driver published for the last request, {0, 0} for none.
  VerifiedEntryTableRecord ForbiddingEntry() {
    const auto* record = static_cast<const VerifiedEntryTableRecord*>(ConfigurationTable(FORBIDDING_ENTRY_TABLE_GUID));
    return record != nullptr ? *record : VerifiedEntryTableRecord{0, 0};
  }

  // Read by SetUp, so it has to be changed in a constructor; a change in a test body comes too
  // late for the first SetUp.
  bool installCrypto = true;
  HostCryptoService crypto;
  // Bound to the firmware of the base class, which is constructed before the members of this one.
  DeviceDoubles devices{*firmware};
  // Looked up anew in each SetUp, since a rebuilt platform has its own instance.
  EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
  Bytes loaded;
};

// One image judged against three databases. An empty list of actions demands that no entry at all
// was recorded.
struct VerdictCase {
  const char* what;
  std::string image;
  Bytes db, dbx, dbt;
  EFI_STATUS verdict;
  std::vector<UINT32> actions;
};

TEST_F(VerificationScenario, VerdictsAndRecordedReasonsUnderSecureBoot) {
  const Bytes trailing = catalogue::WithTrailingTableBytes(ReadFixture("signed/leaf-sha256.efi"));
  // An 8-byte entry of a type that is no signature ends the table exactly.
  const Bytes headerOnlyLast =
      catalogue::WithTrailingTableBytes(ReadFixture("signed/other-sha256.efi"), {8, 0, 0, 0, 0, 2, 1, 0});
  // A signed-data entry of nothing but its 8-byte header ahead of a signature that would verify.
  const Bytes headerOnlyFirst = [] {
    Bytes image = ReadFixture("signed/leaf-sha256.efi");
    const uint32_t pe = U32(image.data() + 0x3C);
    const uint32_t table = U32(image.data() + pe + 0xA8);
    const uint32_t size = U32(image.data() + pe + 0xAC) + 8;
    std::memcpy(image.data() + pe + 0xAC, &size, 4);
    const Bytes entry = {8, 0, 0, 0, 0, 2, 2, 0};
    image.insert(image.begin() + table, entry.begin(), entry.end());
    return image;
  }();
  // The only entry claims 8 bytes more than the table holds.
  const Bytes entryPastTable = [] {
    Bytes image = ReadFixture("signed/leaf-sha256.efi");
    const uint32_t pe = U32(image.data() + 0x3C);
    const uint32_t table = U32(image.data() + pe + 0xA8);
    const uint32_t length = U32(image.data() + table) + 8;
    std::memcpy(image.data() + table, &length, 4);
    return image;
  }();
  const Bytes sha256 = SignedDigestOf("leaf-sha256.efi");
  const Bytes sha384 = SignedDigestOf("leaf-sha384.efi");
  const VerdictCase cases[] = {
      {"signed, root in db", "signed/leaf-sha256.efi", Certificate("root.der"), {}, {}, EFI_SUCCESS, {}},
      {"signed, intermediate in db", "signed/leaf-sha384.efi", Certificate("inter.der"), {}, {}, EFI_SUCCESS, {}},
      {"signed by another, root in db", "signed/other-sha256.efi", Certificate("root.der"), {}, {}, EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND}},
      {"second signature verified", "signed/other-then-leaf.efi", Certificate("root.der"), {}, {}, EFI_SUCCESS, {}},
      {"signer in dbx", "signed/leaf-sha256.efi", Certificate("root.der"), Certificate("leaf.der"), {},
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"image digest in dbx", "signed/leaf-sha256.efi", Certificate("root.der"),
       DigestList(EFI_CERT_SHA256_GUID, sha256), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND}},
      {"unsigned", "images/tiny-x64.efi", Certificate("root.der"), {}, {}, EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
      {"unsigned, SHA-384 digest in db", "images/tiny-x64.efi", DigestList(EFI_CERT_SHA384_GUID, sha384), {}, {},
       EFI_SUCCESS, {}},
      {"unsigned, SHA-256 digest in db and dbx", "images/tiny-x64.efi", DigestList(EFI_CERT_SHA256_GUID, sha256),
       DigestList(EFI_CERT_SHA256_GUID, sha256), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND}},
      {"ECDSA signer, root in db", "signed/ec-leaf-sha256.efi", Certificate("root.der"), {}, {}, EFI_SUCCESS, {}},
      {"ECDSA signer in dbx", "signed/ec-leaf-sha256.efi", Certificate("root.der"), Certificate("ec-leaf.der"), {},
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"root in dbx, not carried by the signature", "signed/leaf-sha256.efi", Certificate("inter.der"),
       Certificate("root.der"), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"timestamped, signer revoked after the timestamp", "signed/leaf-timestamped.efi", Certificate("root.der"),
       ReadFixture("pki/leaf-revoked-after-timestamp.esl"), Certificate("tsa.der"), EFI_SUCCESS, {}},
      {"timestamped, signer revoked at the timestamp", "signed/leaf-timestamped.efi", Certificate("root.der"),
       ReadFixture("pki/leaf-revoked-at-timestamp.esl"), Certificate("tsa.der"), EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"timestamped, signer revoked before the timestamp", "signed/leaf-timestamped.efi", Certificate("root.der"),
       ReadFixture("pki/leaf-revoked-before-timestamp.esl"), Certificate("tsa.der"), EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"timestamped, signer's SHA-384 hash revoked after the timestamp", "signed/leaf-timestamped.efi",
       Certificate("root.der"), Sha384HashListWithTimeOf("leaf.der", "leaf-revoked-after-timestamp.esl"),
       Certificate("tsa.der"), EFI_SUCCESS, {}},
      {"timestamped, dbt of another authority", "signed/leaf-timestamped.efi", Certificate("root.der"),
       ReadFixture("pki/leaf-revoked-after-timestamp.esl"), Certificate("other.der"), EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"timestamped, no dbt", "signed/leaf-timestamped.efi", Certificate("root.der"),
       ReadFixture("pki/leaf-revoked-after-timestamp.esl"), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"revoked signer without a timestamp", "signed/leaf-sha256.efi", Certificate("root.der"),
       ReadFixture("pki/leaf-revoked-after-timestamp.esl"), Certificate("tsa.der"), EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"revoked signer, dbt lists the image's digest", "signed/leaf-sha256.efi", Certificate("root.der"),
       ReadFixture("pki/leaf-revoked-before-timestamp.esl"), DigestList(EFI_CERT_SHA256_GUID, sha256),
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"signer in dbx with bytes after its certificate", "signed/leaf-sha256.efi", Certificate("root.der"),
       DigestList(EFI_CERT_X509_GUID, Concat({ReadFixture("pki/leaf.der"), Bytes(4, 0)})), {}, EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      // One signature with two signer infos: a revoked signer forbids it wherever it stands, and so
      // does any certificate the signature carries.
      {"two signers, root in db", "signed/leaf-and-leaf2.efi", Certificate("root.der"), {}, {}, EFI_SUCCESS, {}},
      {"two signers the other way round, root in db", "signed/leaf2-and-leaf.efi", Certificate("root.der"), {}, {},
       EFI_SUCCESS, {}},
      {"second signer in dbx", "signed/leaf-and-leaf2.efi", Certificate("root.der"), Certificate("leaf2.der"), {},
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"second signer's TBS hash in dbx, no revocation time", "signed/leaf-and-leaf2.efi", Certificate("root.der"),
       ReadFixture("pki/leaf2-tbs-sha256.esl"), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"first signer in dbx", "signed/leaf2-and-leaf.efi", Certificate("root.der"), Certificate("leaf2.der"), {},
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"first signer's TBS hash in dbx, no revocation time", "signed/leaf2-and-leaf.efi", Certificate("root.der"),
       ReadFixture("pki/leaf2-tbs-sha256.esl"), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"only the second signer's chain reaches the root in dbx", "signed/other-and-leaf.efi", Certificate("other.der"),
       Certificate("root.der"), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"carried certificate, root in db", "signed/leaf-carries-other.efi", Certificate("root.der"), {}, {},
       EFI_SUCCESS, {}},
      {"carried certificate outside the signer's chain in dbx", "signed/leaf-carries-other.efi",
       Certificate("root.der"), Certificate("other.der"), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"carried certificate's TBS hash in dbx", "signed/leaf-carries-other.efi", Certificate("root.der"),
       ReadFixture("pki/other-tbs-sha512.esl"), {}, EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"signer's certificate hash in dbx, 8 bytes after its time", "signed/leaf-sha256.efi", Certificate("root.der"),
       Widened(ReadFixture("pki/leaf-tbs-sha256.esl"), 8), {}, EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"image digest in dbx, 4 bytes after it", "signed/leaf-sha256.efi", Certificate("root.der"),
       Widened(DigestList(EFI_CERT_SHA256_GUID, sha256), 4), {}, EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND}},
      {"a dbx digest list too small for its type", "signed/leaf-sha256.efi", Certificate("root.der"),
       BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {Bytes(28, 7)}, 28), {}, EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
      {"unsigned, SHA-256 digest in db, 4 bytes after it", "images/tiny-x64.efi",
       Widened(DigestList(EFI_CERT_SHA256_GUID, sha256), 4), {}, {}, EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
      {"unsigned, SHA-256 digest in db after a list 4 bytes wider", "images/tiny-x64.efi",
       Concat({Widened(DigestList(EFI_CERT_SHA256_GUID, sha256), 4), DigestList(EFI_CERT_SHA256_GUID, sha256)}), {}, {},
       EFI_SUCCESS, {}},
  };
  for (const VerdictCase& c : cases) {
    Rebuild({});
    SetUp();
    SetDatabase(u"db", c.db);
    SetDatabase(u"dbx", c.dbx);
    SetDatabase(u"dbt", c.dbt);
    ArmVerification();
    EXPECT_EQ(Load(ReadFixture(c.image)), c.verdict) << c.what;
    EXPECT_EQ(RecordedActions(), c.actions) << c.what;
  }
  // Certificate tables that hold more than their signatures, each judged on a fresh platform: a
  // second refusal of the same digest would not be recorded again.
  const struct {
    const char* what;
    const Bytes& image;
  } malformedTables[] = {
      {"a table that ends in bytes that are no entry", trailing},
      {"a table whose last 8 bytes are no room for an entry", headerOnlyLast},
      {"an entry that runs past the table", entryPastTable},
      {"a signed-data entry of its header alone", headerOnlyFirst},
  };
  for (const auto& c : malformedTables) {
    Rebuild({});
    SetUp();
    SetDatabase(u"db", Certificate("root.der"));
    ArmVerification();
    EXPECT_EQ(Load(c.image), EFI_ACCESS_DENIED) << c.what;
    EXPECT_EQ(RecordedActions(), std::vector<UINT32>{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}) << c.what;
  }
}

// The driver hashes the image only for a digest something will read, each algorithm once: the
// signature's digest serves the digest loop, a SHA-384 or SHA-512 digest is computed only for a
// database list of its type, and a refusal records the SHA-512 digest; audit mode records all.
TEST_F(VerificationScenario, EachImageDigestIsComputedOnceAndOnlyWhenItCanMatter) {
  const Bytes root = Certificate("root.der");
  // A digest that matches none of the images. It makes the driver compute SHA-256 for the
  // comparison without changing the verdict.
  const Bytes noImage256 = DigestList(EFI_CERT_SHA256_GUID, Bytes(32, 7));
  // A certificate list followed by a digest list, so the search has to go through both kinds.
  const Bytes realWorldDbx = [&] {
    Bytes dbx = Certificate("other.der");
    dbx.insert(dbx.end(), noImage256.begin(), noImage256.end());
    return dbx;
  }();
  // The expected digests are in the order of computation. With a SHA-384 signature and SHA-256
  // digests in "dbx", the signature's digest comes first and the list's second. An unsigned image
  // against certificates alone needs no digest for its verdict, so the single SHA-512 is the one
  // for the record.
  const struct {
    const char* what;
    std::string image;
    Bytes db, dbx, auditMode;
    EFI_STATUS verdict;
    std::vector<std::string> hashed;
  } cases[] = {
      {"signed, certificates and SHA-256 digests", "signed/leaf-sha256.efi", root, realWorldDbx, {}, EFI_SUCCESS,
       {"SHA-256"}},
      {"two signatures of one algorithm", "signed/other-then-leaf.efi", root, noImage256, {}, EFI_SUCCESS,
       {"SHA-256"}},
      {"signed with SHA-384, SHA-256 digests in dbx", "signed/leaf-sha384.efi", root, noImage256, {}, EFI_SUCCESS,
       {"SHA-384", "SHA-256"}},
      {"unsigned, certificates only", "images/tiny-x64.efi", root, Certificate("other.der"), {}, EFI_ACCESS_DENIED,
       {"SHA-512"}},
      {"unsigned, SHA-384 digest in db", "images/tiny-x64.efi",
       DigestList(EFI_CERT_SHA384_GUID, SignedDigestOf("leaf-sha384.efi")), {}, {}, EFI_SUCCESS, {"SHA-384"}},
      {"audit mode", "signed/leaf-sha256.efi", root, realWorldDbx, {1}, EFI_SUCCESS, {"SHA-256", "SHA-384", "SHA-512"}},
  };
  const auto name = [](const EFI_GUID& algorithm) -> std::string {
    if (CompareGuid(algorithm, EFI_HASH_ALGORITHM_SHA256_GUID)) return "SHA-256";
    if (CompareGuid(algorithm, EFI_HASH_ALGORITHM_SHA384_GUID)) return "SHA-384";
    if (CompareGuid(algorithm, EFI_HASH_ALGORITHM_SHA512_GUID)) return "SHA-512";
    return "other";
  };
  for (const auto& c : cases) {
    Rebuild({});
    SetUp();
    SetDatabase(u"db", c.db);
    SetDatabase(u"dbx", c.dbx);
    if (!c.auditMode.empty()) {
      firmware->Variables().Set(u"AuditMode", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, c.auditMode);
    }
    ArmVerification();
    // Calls made before this Load are left out by starting at the present count. Recording is on
    // only around the Load.
    const size_t before = crypto.Records().size();
    crypto.RecordCalls(true);
    EXPECT_EQ(Load(ReadFixture(c.image)), c.verdict) << c.what;
    crypto.RecordCalls(false);
    std::vector<std::string> hashed;
    for (size_t i = before; i < crypto.Records().size(); ++i) {
      const CryptoCallRecord& call = crypto.Records()[i];
      // Other kinds of crypto call, such as signature checks, are recorded too and skipped here.
      if (call.kind == CryptoCallRecord::Kind::HashRegions) hashed.push_back(name(call.algorithm));
    }
    EXPECT_EQ(hashed, c.hashed) << c.what;
  }
}

TEST_F(VerificationScenario, TheVerifyingDbEntryIsPublishedForACertificateMatchOnly) {
  const Bytes digestList = DigestList(EFI_CERT_SHA256_GUID, Bytes(32, 7));
  const Bytes root = ReadFixture("pki/root.der");
  // The digest list comes first so that the certificate does not sit at the start of "db". The
  // list has 28 + 16 + 32 = 76 bytes, and the certificate's own list header 28, so the verifying
  // entry is at 104.
  SetDatabase(u"db", Concat({digestList, Certificate("root.der")}));
  ArmVerification();
  ASSERT_EQ(Load(ReadFixture("signed/leaf-sha256.efi")), EFI_SUCCESS);
  ASSERT_NE(VerifiedEntry(), nullptr);
  EXPECT_EQ(VerifiedEntry()->Offset, digestList.size() + 28);
  // The entry includes its 16-byte owner GUID, which is why the offset stops before the owner and
  // the size adds 16.
  EXPECT_EQ(VerifiedEntry()->Size, 16 + root.size());

  // Verified by the root at another offset, then refused for its malformed certificate table:
  // that entry verified nothing that ran, and is never published.
  SetDatabase(u"db", Certificate("root.der"));
  ASSERT_EQ(Load(catalogue::WithTrailingTableBytes(ReadFixture("signed/leaf-sha256.efi"))), EFI_ACCESS_DENIED);
  // The root's entry would be at offset 28 in this value and the one before, so an offset still at
  // 104 below shows that neither request replaced the record.
  SetDatabase(u"db", Concat({Certificate("root.der"), DigestList(EFI_CERT_SHA384_GUID, SignedDigestOf("leaf-sha384.efi"))}));
  ASSERT_EQ(Load(ReadFixture("images/tiny-x64.efi")), EFI_SUCCESS);
  EXPECT_EQ(VerifiedEntry()->Offset, digestList.size() + 28) << "a digest match leaves the last record";
}

// The entry each request refused by "dbx" is published for it alone; every other request leaves
// {0, 0}, so an earlier image's entry is never read as this one's.
TEST_F(VerificationScenario, TheForbiddingDbxEntryIsPublishedForADbxRefusalOnly) {
  const Bytes unrelated = DigestList(EFI_CERT_SHA256_GUID, Bytes(32, 7));
  const uint32_t after = static_cast<uint32_t>(unrelated.size()) + 28;
  const Bytes leafDigest = DigestList(EFI_CERT_SHA256_GUID, SignedDigestOf("leaf-sha256.efi"));
  struct Case {
    const char* what;
    Bytes dbx;
    std::string image;
    EFI_STATUS verdict;
    VerifiedEntryTableRecord entry;
  };
  const Case cases[] = {
      {"the signer's certificate", Concat({unrelated, Certificate("leaf.der")}), "signed/leaf-sha256.efi",
       EFI_ACCESS_DENIED, {after, static_cast<uint32_t>(16 + ReadFixture("pki/leaf.der").size())}},
      {"the chain's TBS hash", Concat({unrelated, ReadFixture("pki/leaf-tbs-sha256.esl")}), "signed/leaf-sha256.efi",
       EFI_ACCESS_DENIED, {after, 16 + 32 + 16}},
      {"the signed digest", Concat({unrelated, leafDigest}), "signed/leaf-sha256.efi", EFI_ACCESS_DENIED, {after, 48}},
      {"an unsigned image's digest", Concat({unrelated, leafDigest}), "images/tiny-x64.efi", EFI_ACCESS_DENIED,
       {after, 48}},
      {"allowed", unrelated, "signed/leaf-sha256.efi", EFI_SUCCESS, {0, 0}},
      {"refused with no dbx match", unrelated, "signed/other-sha256.efi", EFI_ACCESS_DENIED, {0, 0}},
  };
  SetDatabase(u"db", Certificate("root.der"));
  ArmVerification();
  // Each case after a refusal whose entry lies elsewhere: what it publishes is its own.
  const Bytes decoy = Concat({Certificate("leaf.der"), unrelated});
  for (const Case& c : cases) {
    SetDatabase(u"dbx", decoy);
    ASSERT_EQ(Load(ReadFixture("signed/leaf-sha256.efi")), EFI_ACCESS_DENIED);
    ASSERT_EQ(ForbiddingEntry().Offset, 28u);
    SetDatabase(u"dbx", c.dbx);
    EXPECT_EQ(Load(ReadFixture(c.image)), c.verdict) << c.what;
    EXPECT_EQ(ForbiddingEntry().Offset, c.entry.Offset) << c.what;
    EXPECT_EQ(ForbiddingEntry().Size, c.entry.Size) << c.what;
  }

  SetDatabase(u"dbx", Certificate("leaf.der"));
  firmware->Variables().FailReads(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR);
  EXPECT_EQ(Load(ReadFixture("signed/leaf-sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(ForbiddingEntry().Size, 0u) << "a dbx that cannot be read forbids with no entry";
}

// In audit mode a request goes on after a match: the first entry is the one kept, and a request
// that a later signature verifies publishes none.
TEST_F(VerificationScenario, AuditModeKeepsTheFirstForbiddingEntryOfARefusal) {
  firmware->Variables().Set(u"AuditMode", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, {1});
  SetDatabase(u"db", Certificate("root.der"));
  const Bytes leaf = Certificate("leaf.der");
  SetDatabase(u"dbx", Concat({leaf, DigestList(EFI_CERT_SHA256_GUID, SignedDigestOf("leaf-sha256.efi"))}));
  ArmVerification();
  EXPECT_EQ(Load(ReadFixture("signed/leaf-sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(ForbiddingEntry().Offset, 28u) << "the signer, matched before the image's digest";
  EXPECT_EQ(ForbiddingEntry().Size, 16 + ReadFixture("pki/leaf.der").size());

  SetDatabase(u"dbx", Certificate("other.der"));
  EXPECT_EQ(Load(ReadFixture("signed/other-then-leaf.efi")), EFI_SUCCESS);
  EXPECT_EQ(ForbiddingEntry().Size, 0u) << "the first signature is forbidden, but the second verifies the image";

  // The first signature verified by "db", the second forbidden: the entry is dbx's, not db's.
  const Bytes unrelated = DigestList(EFI_CERT_SHA256_GUID, Bytes(32, 7));
  SetDatabase(u"db", Certificate("other.der"));
  SetDatabase(u"dbx", Concat({unrelated, leaf}));
  EXPECT_EQ(Load(ReadFixture("signed/other-then-leaf.efi")), EFI_SUCCESS);
  EXPECT_EQ(ForbiddingEntry().Offset, unrelated.size() + 28);
  EXPECT_EQ(ForbiddingEntry().Size, leaf.size() - 28);
}

// The fault of each request replaces the last one's, so that a clean image is never reported with
// the fault of the damaged one before it; none is installed while no request met one.
TEST_F(VerificationScenario, TheImageFaultIsPublishedPerRequest) {
  SetDatabase(u"db", Certificate("root.der"));
  ArmVerification();
  const Bytes signedImage = ReadFixture("signed/leaf-sha256.efi");
  ASSERT_EQ(Load(signedImage), EFI_SUCCESS);
  EXPECT_EQ(ConfigurationTable(IMAGE_FAULT_TABLE_GUID), nullptr);

  // The 16 zero bytes are appended behind the signature's entry, so the first of them is at the
  // old end of the file.
  const Bytes damaged = catalogue::WithTrailingTableBytes(signedImage);
  ASSERT_EQ(Load(damaged), EFI_ACCESS_DENIED);
  const auto* fault = static_cast<const ImageFaultTableRecord*>(ConfigurationTable(IMAGE_FAULT_TABLE_GUID));
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Fault, IMAGE_FAULT_ENTRY_TOO_SHORT) << "16 zero bytes read as an entry of length 0";
  EXPECT_EQ(fault->Offset, signedImage.size()) << "it starts where the signature's entry ended";

  ASSERT_EQ(Load(signedImage), EFI_SUCCESS);
  // Looked up again, because the request may have installed another table in place of the first.
  // Once a fault has been published, a clean image leaves a table that says so and does not remove
  // it.
  fault = static_cast<const ImageFaultTableRecord*>(ConfigurationTable(IMAGE_FAULT_TABLE_GUID));
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Fault, IMAGE_FAULT_NONE);
}

// The image is unsigned and "db" holds only a certificate, so it fails whenever it is checked. The
// verdict then shows which policy applied to the path, and the actions whether the image was
// examined.
TEST_F(VerificationScenario, OriginPolicyAndSecureBootStateDecideWhatIsChecked) {
  struct Case {
    const char* what;
    // Seven bytes. Byte 1 is SetupControl; bytes 4, 5 and 6 are the policies for option ROMs,
    // removable media and fixed media.
    Bytes setup;  // "SecureBootSetup", empty for none
    Bytes secureBoot;
    UINT32 secureBootAttributes;
    PathBytes path;
    EFI_STATUS verdict;
    std::vector<UINT32> actions;
  };
  // The reset cases are chosen so that obeying the record would show. With {1, 1, 1, 1, 1, 2, 4}
  // the option ROM policy 1 would refuse, but the removable policy 2 is below 4, so the defaults
  // return and the option ROM runs. The eight-byte record asks for option ROM policy 3, which
  // would give EFI_SECURITY_VIOLATION; success shows it was ignored.
  const Case cases[] = {
      {"default policy on a fixed disk", {}, {1}, SECURE_BOOT_ATTRIBUTES, SataDiskFile(), EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
      {"Secure Boot off", {}, {0}, SECURE_BOOT_ATTRIBUTES, UsbDiskFile(), EFI_SUCCESS, {}},
      {"Secure Boot off in a non-volatile variable counts as on", {}, {0}, SECURE_BOOT_ATTRIBUTES | 1, UsbDiskFile(),
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
      {"option ROM under the default policy", {}, {1}, SECURE_BOOT_ATTRIBUTES, PciOptionRom(), EFI_SUCCESS, {}},
      {"option ROM policy 3", {1, 1, 1, 1, 3, 4, 4}, {1}, SECURE_BOOT_ATTRIBUTES, PciOptionRom(),
       EFI_SECURITY_VIOLATION, {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
      {"option ROM policy 1 refuses unchecked", {1, 1, 1, 1, 1, 4, 4}, {1}, SECURE_BOOT_ATTRIBUTES, PciOptionRom(),
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_INITIALIZED}},
      {"fixed media policy 6 acts as 4", {1, 1, 1, 1, 0, 4, 6}, {1}, SECURE_BOOT_ATTRIBUTES, SataDiskFile(),
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
      {"a fixed media policy below 4 resets the policies", {1, 1, 1, 1, 0, 4, 0}, {1}, SECURE_BOOT_ATTRIBUTES,
       SataDiskFile(), EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
      {"a SecureBootSetup longer than the record is not read", {1, 1, 1, 1, 3, 4, 4, 0}, {1}, SECURE_BOOT_ATTRIBUTES,
       PciOptionRom(), EFI_SUCCESS, {}},
      {"a media policy below 4 resets the option ROM policy too", {1, 1, 1, 1, 1, 2, 4}, {1}, SECURE_BOOT_ATTRIBUTES,
       PciOptionRom(), EFI_SUCCESS, {}},
      {"unclassified origin", {}, {1}, SECURE_BOOT_ATTRIBUTES, Join({PciRoot(), Pci(9, 0), End()}), EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
  };
  for (const Case& c : cases) {
    Rebuild({});
    SetUp();
    SetDatabase(u"db", Certificate("root.der"));
    // Attributes 7 are non-volatile, boot service and runtime access. An empty setup leaves the
    // variable unset, which selects the default policies.
    if (!c.setup.empty()) firmware->Variables().Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 7, c.setup);
    firmware->Variables().Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secureBootAttributes, c.secureBoot);
    ArmVerification();
    EXPECT_EQ(Load(ReadFixture("images/tiny-x64.efi"), c.path), c.verdict) << c.what;
    EXPECT_EQ(RecordedActions(), c.actions) << c.what;
  }
}

// Policy 5 for removable media asks the user about an image that failed its check.
TEST_F(VerificationScenario, PolicyAskPutsTheQuestionAndTheAnswerDecides) {
  firmware->Variables().Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 7, {1, 1, 1, 1, 0, 5, 4});
  SetDatabase(u"db", Certificate("root.der"));
  ArmVerification();
  // The "x" is no answer and is passed over; the "y" after it accepts, in lower case too.
  firmware->Terminal().ScriptKeys(u"xy");
  EXPECT_EQ(Load(ReadFixture("images/tiny-x64.efi")), EFI_SUCCESS);
  EXPECT_EQ(firmware->Terminal().Output(),
            u"\r\nImage verification failed!\r\nImage is unsigned or Certificate is invalid!"
            u"\r\nLaunch this image anyway? (Y/N)\r\n");
  // The failure is recorded although the user let the image run.
  EXPECT_EQ(RecordedActions(), std::vector<UINT32>{EFI_IMAGE_EXECUTION_AUTH_UNTESTED});
  // A wrongly signed image is asked about as well, and the answer to the first question is not
  // carried over to it.
  firmware->Terminal().ScriptKeys(u"N");
  EXPECT_EQ(Load(ReadFixture("signed/other-sha256.efi")), EFI_ACCESS_DENIED);
}

// Clears the flag in the constructor, which runs before SetUp looks at it.
class VerificationWithoutCryptoService : public VerificationScenario {
 protected:
  VerificationWithoutCryptoService() { installCrypto = false; }
};

// With the crypto service this image would run, since its root is in "db". Without it the entry
// has the action INITIALIZED, the same as under a policy that refuses unchecked.
TEST_F(VerificationWithoutCryptoService, RefusesEveryImageUnchecked) {
  SetDatabase(u"db", Certificate("root.der"));
  ArmVerification();
  EXPECT_EQ(Load(ReadFixture("signed/leaf-sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(RecordedActions(), std::vector<UINT32>{EFI_IMAGE_EXECUTION_INITIALIZED});
}

// SetUp does not arm verification, and this test leaves it so. The same unsigned image and "db"
// are refused once it is armed.
TEST_F(VerificationScenario, BeforeTheVerificationIsArmedNoImageIsChecked) {
  SetDatabase(u"db", Certificate("root.der"));
  EXPECT_EQ(Load(ReadFixture("images/tiny-x64.efi")), EFI_SUCCESS);
  EXPECT_TRUE(RecordedActions().empty());
}

TEST_F(VerificationScenario, TheBootMediaMarkerFollowsTheOrigin) {
  SetDatabase(u"db", Certificate("root.der"));
  ArmVerification();
  // A reference into the simulated physical page, so it shows what the driver writes during each
  // Load. The verdicts are of no interest here and are ignored.
  uint8_t& marker = HostPhysicalPage()[LEGACY_DATA_BYTE];
  // Bit 0 is clear and some higher bits are set, so 0xA4 becoming 0xA5 proves both that the bit is
  // set and that the rest is kept. The fixed disk then starts from 0xA5 and must reach zero.
  marker = 0xA4;
  Load(ReadFixture("signed/leaf-sha256.efi"), UsbDiskFile());
  EXPECT_EQ(marker, 0xA5) << "removable media sets bit 0 only";
  Load(ReadFixture("signed/leaf-sha256.efi"), SataDiskFile());
  EXPECT_EQ(marker, 0x00) << "a fixed disk clears the byte";
  marker = 0x42;
  Load(ReadFixture("signed/leaf-sha256.efi"), Join({PciRoot(), Pci(9, 0), End()}));
  EXPECT_EQ(marker, 0x42) << "other origins leave it";
}

// A USB file path without its NUL is no removable-media path: no question, no marker, and the
// entry of the refusal has an empty name and no path.
TEST_F(VerificationScenario, AMalformedPathIsOfNoOrigin) {
  // The removable media policy is to ask, and a "Y" is waiting. If the path were taken for a USB
  // file, the question would appear and the image would run.
  firmware->Variables().Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 7, {1, 1, 1, 1, 0, 5, 4});
  SetDatabase(u"db", Certificate("root.der"));
  ArmVerification();
  uint8_t& marker = HostPhysicalPage()[LEGACY_DATA_BYTE];
  marker = 0x42;
  firmware->Terminal().ScriptKeys(u"Y");
  // The node's length of 8 is its 4-byte header plus "ab" in UTF-16, which leaves no room for the
  // terminator. The nodes before it are those of the real USB partition.
  const PathBytes path =
      Join({Prefix(UsbDiskPartition()), PathBytes{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8, 0, 'a', 0, 'b', 0}, End()});
  EXPECT_EQ(Load(ReadFixture("images/tiny-x64.efi"), path), EFI_ACCESS_DENIED);
  EXPECT_EQ(marker, 0x42);
  EXPECT_TRUE(firmware->Terminal().Output().empty());
  const auto* table = static_cast<const uint8_t*>(ConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  ASSERT_NE(table, nullptr);
  const uint8_t* entry = table + 8;
  EXPECT_EQ(U32(entry), EFI_IMAGE_EXECUTION_AUTH_UNTESTED);
  // The entry is 8 + 2 + 28 + 16 + 64 = 118 bytes, so there is no room for even an end node.
  EXPECT_EQ(entry[8] | entry[9], 0) << "empty name";
  // Action, InfoSize, the name's NUL, no path, then the SHA-512 list.
  EXPECT_EQ(U32(entry + 4), 8u + 2 + 28 + 16 + 64);
}

// Also with "SecureBoot" 0: audit mode still examines and records.
TEST_F(VerificationScenario, AuditModeRecordsEverythingAndLetsEveryImageRun) {
  for (const UINT8 secureBoot : {1, 0}) {
    Rebuild({});
    SetUp();
    firmware->Variables().Set(u"AuditMode", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, {1});
    firmware->Variables().Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, {secureBoot});
    SetDatabase(u"db", Certificate("root.der"));
    // The signer is forbidden by "dbx", which without audit mode refuses the image as in the
    // verdict cases.
    SetDatabase(u"dbx", Certificate("leaf.der"));
    ArmVerification();
    EXPECT_EQ(Load(ReadFixture("signed/leaf-sha256.efi")), EFI_SUCCESS);
    const std::vector<RecordedEntry> entries = Recorded();
    ASSERT_FALSE(entries.empty()) << "SecureBoot " << int{secureBoot};
    bool signerRecorded = false;
    for (const RecordedEntry& entry : entries) {
      // Audit mode adds the INITIALIZED bit to the reason, so the actions are tested by bit and
      // not compared whole.
      EXPECT_NE(entry.action & EFI_IMAGE_EXECUTION_INITIALIZED, 0u) << entry.action;
      signerRecorded = signerRecorded || CompareGuid(entry.listType, EFI_CERT_X509_GUID);
    }
    EXPECT_TRUE(signerRecorded);
    const auto db = firmware->Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
    ASSERT_TRUE(db.has_value());
    // Growth is enough here; the exact bytes appended are compared in the enrolment test.
    EXPECT_GT(db->size(), Certificate("root.der").size()) << "the failed signer was enrolled";
  }
}

// A "dbx" that exists but fails to read must not count as an empty one, because a revocation could
// then be missed. The root in "db" would otherwise let the first image run.
TEST_F(VerificationScenario, ADbxThatCannotBeReadRefusesEverything) {
  SetDatabase(u"db", Certificate("root.der"));
  SetDatabase(u"dbx", Certificate("other.der"));
  firmware->Variables().FailReads(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR);
  ArmVerification();
  EXPECT_EQ(Load(ReadFixture("signed/leaf-sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(RecordedActions(), std::vector<UINT32>{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED});
  // Now the unsigned image's own digest is in "db", which would admit it. Reads of "dbx" still
  // fail, so the digest path has to refuse as well.
  SetDatabase(u"db", DigestList(EFI_CERT_SHA256_GUID, SignedDigestOf("leaf-sha256.efi")));
  EXPECT_EQ(Load(ReadFixture("images/tiny-x64.efi")), EFI_ACCESS_DENIED);
}

// An "AuditMode" of 2, or one stored non-volatile (not the firmware's own), is no audit mode: a
// forbidden signature ends the request even when a second signature would verify.
TEST_F(VerificationScenario, OnlyTheFirmwaresAuditModeOfOneIsAuditMode) {
  // The first signature's signer is in "dbx" and the second leads to the root in "db". Audit mode
  // lets the image run; outside it the forbidden signature is final.
  const struct {
    const char* what;
    uint8_t value;
    UINT32 attributes;
    EFI_STATUS verdict;
  } cases[] = {
      {"AuditMode 1", 1, SECURE_BOOT_ATTRIBUTES, EFI_SUCCESS},
      {"AuditMode 2", 2, SECURE_BOOT_ATTRIBUTES, EFI_ACCESS_DENIED},
      {"AuditMode 1, non-volatile", 1, SECURE_BOOT_ATTRIBUTES | EFI_VARIABLE_NON_VOLATILE, EFI_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    Rebuild({});
    SetUp();
    firmware->Variables().Set(u"AuditMode", EFI_GLOBAL_VARIABLE, c.attributes, {c.value});
    SetDatabase(u"db", Certificate("root.der"));
    SetDatabase(u"dbx", Certificate("other.der"));
    ArmVerification();
    EXPECT_EQ(Load(ReadFixture("signed/other-then-leaf.efi")), c.verdict) << c.what;
    // Audit mode records more than the one refusal, so the list is compared only where the image
    // was refused.
    if (c.verdict != EFI_SUCCESS) {
      EXPECT_EQ(RecordedActions(), std::vector<UINT32>{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}) << c.what;
    }
  }
}

// The entry of a refusal, byte by byte: action, the path as text, the path, the digest list.
TEST_F(VerificationScenario, TheExecutionInformationEntryOfARefusal) {
  // An unsigned image and a "db" without digests mean that SHA-512 is the one digest computed, so
  // the list at the end of the entry is known.
  SetDatabase(u"db", Certificate("root.der"));
  ArmVerification();
  const PathBytes path = SataDiskFile();
  ASSERT_EQ(Load(ReadFixture("images/tiny-x64.efi"), path), EFI_ACCESS_DENIED);
  const auto* table = static_cast<const uint8_t*>(ConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  ASSERT_NE(table, nullptr);
  uint64_t count;
  std::memcpy(&count, table, 8);
  ASSERT_EQ(count, 1u);
  const uint8_t* entry = table + 8;
  EXPECT_EQ(U32(entry), EFI_IMAGE_EXECUTION_AUTH_UNTESTED);
  const std::u16string name = u"PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/"
                              u"HD(2,GPT,43424140-4544-4746-4849-4A4B4C4D4E4F,0x100800,0x3A000000)/"
                              u"\\EFI\\BOOT\\BOOTX64.EFI";
  // UTF-16 characters of 2 bytes each, with one more for the NUL.
  const size_t nameSize = (name.size() + 1) * 2;
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(entry + 8), name.size()), name);
  const uint8_t* recordedPath = entry + 8 + nameSize;
  EXPECT_EQ(PathBytes(recordedPath, recordedPath + path.size()), path);
  // The digest last computed, SHA-512, as a one-entry list with a zero owner.
  const uint8_t* list = recordedPath + path.size();
  EFI_GUID type;
  std::memcpy(&type, list, sizeof type);
  EXPECT_TRUE(CompareGuid(type, EFI_CERT_SHA512_GUID));
  // The list's total size at offset 16 is 108: header 28, owner 16, digest 64. The size of one
  // signature at offset 24 is 80, owner and digest.
  EXPECT_EQ(U32(list + 16), 28u + 16 + 64);
  EXPECT_EQ(U32(list + 24), 16u + 64);
  EXPECT_EQ(U32(entry + 4), 8 + nameSize + path.size() + 28 + 16 + 64);
}

// Enrolment appends each failed signer's certificate as its own X.509 list: 44 + n bytes of "db"
// for a certificate of n bytes, behind an authentication header the store takes off. Only a
// SetupControl of 1 enrols.
TEST_F(VerificationScenario, AuditModeEnrolsTheFailedSignersCertificate) {
  const Bytes root = Certificate("root.der");
  // The comparison below is byte for byte, so the expected list is built with the zero owner that
  // the driver's enrolment writes. It comes behind the root, as an append leaves it.
  const Bytes enrolled = Concat({root, BuildSignatureListBytes(EFI_CERT_X509_GUID, {ReadFixture("pki/other.der")},
                                                               static_cast<uint32_t>(ReadFixture("pki/other.der").size()),
                                                               EFI_GUID{})});
  const struct {
    const char* what;
    Bytes setup;  // "SecureBootSetup"
    Bytes db;     // afterwards
  } cases[] = {
      {"SetupControl 1", {1, 1, 1, 1, 0, 4, 4}, enrolled},
      {"SetupControl 0", {1, 0, 1, 1, 0, 4, 4}, root},
  };
  for (const auto& c : cases) {
    Rebuild({});
    SetUp();
    firmware->Variables().Set(u"AuditMode", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, {1});
    firmware->Variables().Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 7, c.setup);
    SetDatabase(u"db", root);
    ArmVerification();
    // The signer is not under the root, so its signature fails, yet audit mode lets the image run
    // in both cases. They differ in byte 1 of the setup record alone.
    EXPECT_EQ(Load(ReadFixture("signed/other-sha256.efi")), EFI_SUCCESS) << c.what;
    const auto db = firmware->Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
    ASSERT_TRUE(db.has_value()) << c.what;
    EXPECT_EQ(*db, c.db) << c.what;
  }
}

// A signature may also come as a WIN_CERTIFICATE_UEFI_GUID: the SignedData then follows its
// 24-byte header, and only the PKCS#7 CertType makes it a signature.
TEST_F(VerificationScenario, AGuidCertificateIsASignatureOnlyOfThePkcs7Type) {
  const Bytes signedImage = ReadFixture("signed/leaf-sha256.efi");
  const uint32_t pe = U32(signedImage.data() + 0x3C);
  const uint32_t table = U32(signedImage.data() + pe + 0xA8);
  const uint32_t length = U32(signedImage.data() + table);
  // The SignedData without the 8-byte header it had as a plain PKCS#7 entry.
  const Bytes signedData(signedImage.begin() + table + 8, signedImage.begin() + table + length);
  // Rebuilds the image with its certificate table replaced by a single GUID entry. The table
  // starts at the same offset, and the signed content ahead of it is unchanged, so the signature
  // remains valid.
  auto asGuidCertificate = [&](const EFI_GUID& certType, const Bytes& data) {
    Bytes image(signedImage.begin(), signedImage.begin() + table);
    // The 24 bytes are the 8-byte common header and the 16-byte CertType. The header is written
    // out little-endian: length, revision 0x0200, then type 0x0EF1.
    const uint32_t entryLength = static_cast<uint32_t>(24 + data.size());
    const uint8_t header[8] = {static_cast<uint8_t>(entryLength), static_cast<uint8_t>(entryLength >> 8),
                               static_cast<uint8_t>(entryLength >> 16), static_cast<uint8_t>(entryLength >> 24),
                               0x00, 0x02, 0xF1, 0x0E};
    image.insert(image.end(), header, header + 8);
    const auto* type = reinterpret_cast<const uint8_t*>(&certType);
    image.insert(image.end(), type, type + sizeof certType);
    image.insert(image.end(), data.begin(), data.end());
    // Table entries are aligned to 8 bytes, so the table is padded with zeros while the entry
    // keeps its true length: an entry of 1025 bytes gives a table of 1032.
    image.resize(table + ((entryLength + 7) & ~7u), 0);
    const uint32_t tableSize = static_cast<uint32_t>(image.size() - table);
    // Without the new directory size the table would seem to end too early or too late.
    std::memcpy(image.data() + pe + 0xAC, &tableSize, 4);
    return image;
  };
  struct Case {
    const char* what;
    Bytes image;
    EFI_STATUS verdict;
    std::vector<UINT32> actions;
  };
  // An entry of another type leaves an image that has a table but no accepted signature, hence
  // SIG_NOT_FOUND and not UNTESTED. The right type with no data is a broken signature, hence
  // SIG_FAILED.
  const Case cases[] = {
      {"PKCS#7 type", asGuidCertificate(EFI_CERT_TYPE_PKCS7_GUID, signedData), EFI_SUCCESS, {}},
      {"another type", asGuidCertificate(EFI_CERT_X509_GUID, signedData), EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND}},
      {"header without data", asGuidCertificate(EFI_CERT_TYPE_PKCS7_GUID, {}), EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}},
  };
  for (const Case& c : cases) {
    Rebuild({});
    SetUp();
    SetDatabase(u"db", Certificate("root.der"));
    ArmVerification();
    EXPECT_EQ(Load(c.image), c.verdict) << c.what;
    EXPECT_EQ(RecordedActions(), c.actions) << c.what;
  }
}

// In audit mode the signers of a signature that verified are recorded as passed, and nothing is
// enrolled for them.
TEST_F(VerificationScenario, AuditModeRecordsAVerifiedSignerAsPassed) {
  firmware->Variables().Set(u"AuditMode", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, {1});
  const Bytes root = Certificate("root.der");
  SetDatabase(u"db", root);
  ArmVerification();
  EXPECT_EQ(Load(ReadFixture("signed/leaf-sha256.efi")), EFI_SUCCESS);
  bool passedSigner = false;
  for (const RecordedEntry& entry : Recorded()) {
    // The exact action is required, since INITIALIZED alone would also fit an entry for a failure.
    const bool signer = entry.action == (EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED) &&
                        CompareGuid(entry.listType, EFI_CERT_X509_GUID);
    passedSigner = passedSigner || signer;
  }
  EXPECT_TRUE(passedSigner);
  const auto db = firmware->Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(*db, root);
}

// The last section of a signed image made to run into its certificate table: no digest of the
// image can be computed, so its signature is never checked. It is refused, its record carries no
// digest (the digest that failed would read as all zeros), and in audit mode its signer, never
// judged, is not enrolled.
TEST_F(VerificationScenario, ASignatureWhoseDigestCannotBeComputedIsRecordedWithoutADigestAndEnrolsNothing) {
  const Bytes image = [] {
    Bytes file = ReadFixture("signed/leaf-sha256.efi");
    // The section headers begin after the 24 bytes of PE signature and file header and the
    // optional header, whose size is at offset 20. Each has 40 bytes, with the raw size at 0x10
    // and the file offset at 0x14.
    const uint32_t pe = U32(file.data() + 0x3C);
    const uint32_t sections = file[pe + 6] | (file[pe + 7] << 8);
    const uint32_t table = pe + 24 + (file[pe + 20] | (file[pe + 21] << 8));
    uint32_t last = 0;
    for (uint32_t i = 0; i < sections; ++i) {
      // The last section is the one with the highest file offset; the order of the headers does
      // not have to be the order in the file.
      if (U32(file.data() + table + 40 * i + 0x14) > U32(file.data() + table + 40 * last + 0x14)) last = i;
    }
    uint8_t* rawSize = file.data() + table + 40 * last + 0x10;
    // Eight more bytes of raw data carry the section over the start of the certificate table.
    const uint32_t grown = U32(rawSize) + 8;
    std::memcpy(rawSize, &grown, 4);
    return file;
  }();
  const Bytes root = Certificate("root.der");
  for (const bool audit : {false, true}) {
    Rebuild({});
    SetUp();
    if (audit) firmware->Variables().Set(u"AuditMode", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, {1});
    SetDatabase(u"db", root);
    ArmVerification();
    EXPECT_EQ(Load(image), audit ? EFI_SUCCESS : EFI_ACCESS_DENIED) << "audit " << audit;
    const std::vector<RecordedEntry> entries = Recorded();
    ASSERT_FALSE(entries.empty()) << "audit " << audit;
    // Clearing the INITIALIZED bit lets one comparison serve both modes, as audit mode adds that
    // bit to SIG_FAILED.
    EXPECT_EQ(entries.back().action & ~EFI_IMAGE_EXECUTION_INITIALIZED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
    for (const RecordedEntry& entry : entries) {
      // A zero type is an entry without a list. A certificate list may appear as well; a digest
      // list of whatever algorithm fails the test.
      EXPECT_TRUE(CompareGuid(entry.listType, EFI_GUID{}) || CompareGuid(entry.listType, EFI_CERT_X509_GUID))
          << "audit " << audit << ": an entry carries a digest list";
    }
    // Compared whole, so an enrolment in audit mode would show as extra bytes behind the root.
    EXPECT_EQ(firmware->Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), root) << "audit " << audit;
  }
}

// A 32-bit image keeps its certificate directory 16 bytes earlier than a 64-bit one, and an image
// with fewer than five data directories has none: it is judged as unsigned.
TEST_F(VerificationScenario, TheCertificateDirectoryIsReadWhereTheImageKindPutsIt) {
  // The signer's certificate comes from a .crt file, which ParseDatabaseInput turns into a value
  // that can be stored in "db" directly.
  DatabaseInput signer;
  std::string error;
  ASSERT_TRUE(ParseDatabaseInput("signer.crt", ReadFixture("digest-signer/signer.crt"), &signer, &error)) << error;
  // The directory is at 0x98 from the PE header in a 32-bit image and at 0xA8 in a 64-bit one. The
  // PE32 case with another root matters for the reason: SIG_NOT_FOUND proves that the signature
  // was found, where a wrong offset could pass for an unsigned image. The certificate directory is
  // the fifth, so a count of four excludes it.
  const VerdictCase cases[] = {
      {"PE32, signer in db", "images/tiny-ia32.osslsigncode-sha256.efi", signer.value, {}, {}, EFI_SUCCESS, {}},
      {"PE32+, signer in db", "images/tiny-x64.osslsigncode-sha256.efi", signer.value, {}, {}, EFI_SUCCESS, {}},
      {"PE32, another root in db", "images/tiny-ia32.osslsigncode-sha256.efi", Certificate("root.der"), {}, {},
       EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND}},
      {"four data directories", "images/rva-count-4-x64.efi", signer.value, {}, {}, EFI_ACCESS_DENIED,
       {EFI_IMAGE_EXECUTION_AUTH_UNTESTED}},
  };
  for (const VerdictCase& c : cases) {
    Rebuild({});
    SetUp();
    SetDatabase(u"db", c.db);
    ArmVerification();
    EXPECT_EQ(Load(ReadFixture(c.image)), c.verdict) << c.what;
    EXPECT_EQ(RecordedActions(), c.actions) << c.what;
  }
}

}  // namespace
}  // namespace imagegate::testing
