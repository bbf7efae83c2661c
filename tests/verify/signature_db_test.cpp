// SPDX-License-Identifier: MIT
// Matching the image digest and one signature against "db", "dbx" and "dbt", with a scripted
// crypto service that answers per certificate entry and records each request.
#include "driver/verify/signature_db.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "driver/dispatch/firmware_services.hpp"
#include "driver/include/crypto_service.hpp"
#include "driver/verify/image_digest.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver_fixture.hpp"
#include "platform/inputs/signature_list_builder.hpp"

namespace imagegate::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The time-based authentication attribute is left out, and SetDatabase hands over bare signature
// lists with no authentication header in front.
constexpr UINT32 DB_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// entrySize counts the entry's data without its 16-byte owner GUID: 32 gives a SignatureSize of
// 48, and a 40-byte certificate gives 56.
Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& entries, uint32_t entrySize) {
  return BuildSignatureListBytes(type, entries, entrySize);
}

Bytes Filled(size_t size, uint8_t value) { return Bytes(size, value); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) Append(all, part);
  return all;
}

// The time fields that are not passed stay zero, so the date means midnight. Nothing checks the
// range, which lets a test build a time with month 13.
Bytes EfiTimeBytes(UINT16 year, UINT8 month, UINT8 day) {
  EFI_TIME time{};
  time.Year = year;
  time.Month = month;
  time.Day = day;
  Bytes bytes(sizeof time);
  std::memcpy(bytes.data(), &time, sizeof time);
  return bytes;
}

// A certificate-hash entry: ToBeSignedHash, then TimeOfRevocation.
Bytes RevokedCertificateHash(uint8_t tag, const Bytes& revocation) {
  // 32 bytes of hash and 16 of EFI_TIME make 48, the entry size the lists of these entries are
  // built with. The tag is also the first byte, by which ScriptedCrypto picks its answer.
  Bytes entry = Filled(32, tag);
  Append(entry, revocation);
  return entry;
}

// One call as the service saw it. The reference is copied, so it can be compared after the driver
// has released the database it read.
struct Request {
  Bytes reference;
  UINT8 operation;
};

// Answers Pkcs7Request by the first byte of the certificate entry and the operation.
class ScriptedCrypto {
 public:
  // The protocol takes a plain function pointer, so the static Pkcs7Request finds its object
  // through instance_. The object built last receives all requests, which is how a test can put
  // its own in place of the fixture's.
  ScriptedCrypto() {
    protocol_.Reserved = nullptr;
    protocol_.Pkcs7Request = &Pkcs7Request;
    protocol_.HashRegions = nullptr;
    instance_ = this;
  }
  // After this no object answers, even if an older ScriptedCrypto still exists, so a test that
  // builds its own must not go back to the fixture's without building another.
  ~ScriptedCrypto() { instance_ = nullptr; }

  // A pair of tag and operation that was never accepted is refused. cellValue is what the service
  // writes through dataSize on success; for P7_OP_TIMESTAMP_TIME it is the signing time.
  void Accept(uint8_t tag, UINT8 operation, UINT64 cellValue = 0) { verdicts_[{tag, operation}] = cellValue; }
  CRYPTO_SERVICE_PROTOCOL* Protocol() { return &protocol_; }
  const std::vector<Request>& Requests() const { return requests_; }
  size_t CountOf(UINT8 operation) const {
    size_t count = 0;
    for (const Request& request : requests_) count += request.operation == operation;
    return count;
  }

 private:
  // The request is recorded before the verdict is looked up, so refused requests count in Requests
  // and CountOf too. The expectations on flags, data and size hold for each operation.
  static EFI_STATUS EFIAPI Pkcs7Request(CRYPTO_SERVICE_PROTOCOL*, const UINT8*, UINT64, const UINT8* reference,
                                        UINT64 referenceSize, VOID** data, UINT64* dataSize, UINT8 operation,
                                        UINT32 flags) {
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(*data, static_cast<VOID*>(ImageDigest.Bytes));
    EXPECT_EQ(*dataSize, ImageDigest.Size);
    instance_->requests_.push_back({Bytes(reference, reference + referenceSize), operation});
    // An empty reference is looked up as tag 0, since it has no first byte to read.
    auto verdict = instance_->verdicts_.find({referenceSize == 0 ? 0 : reference[0], operation});
    // A refusal leaves dataSize as it came in; only an accepted request replaces it with the
    // scripted value.
    if (verdict == instance_->verdicts_.end()) return EFI_SECURITY_VIOLATION;
    *dataSize = verdict->second;
    return EFI_SUCCESS;
  }

  // Inline static, so it needs no definition outside the class. It is null whenever the object
  // built last is gone.
  static inline ScriptedCrypto* instance_ = nullptr;
  CRYPTO_SERVICE_PROTOCOL protocol_;
  std::map<std::pair<uint8_t, UINT8>, UINT64> verdicts_;
  std::vector<Request> requests_;
};

// ScriptedCrypto never looks at these bytes: its answer depends on the certificate entry and the
// operation alone.
const UINT8 SIGNED_DATA[] = {0x30, 0x82, 0x00, 0x01};

// Each test starts with a running driver, the scripted service and a SHA-256 image digest of 32
// bytes 0xD1. A test then fills the databases through SetDatabase, scripts answers with Accept,
// and checks the result of Match or IsDigestListed.
class SignatureDb : public PlatformTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EFI_ERROR(StartDriver()));
    CryptoService = crypto.Protocol();
    HoldDigest(EFI_CERT_SHA256_GUID, 32, 0xD1);
  }
  void TearDown() override {
    // The global points into the crypto member, which is destroyed after TearDown, so it is
    // cleared before the platform is taken down.
    CryptoService = nullptr;
    PlatformTest::TearDown();
  }

  // Puts a digest in place without hashing an image. A size of 20 selects SHA-1 and other sizes
  // SHA-256; the whole buffer is filled, not only the first size bytes.
  void HoldDigest(const EFI_GUID& certType, UINT64 size, uint8_t fill) {
    ImageDigest.Algorithm = size == 20 ? DIGEST_SHA1 : DIGEST_SHA256;
    ImageDigest.CertType = certType;
    ImageDigest.Size = size;
    std::memset(ImageDigest.Bytes, fill, sizeof ImageDigest.Bytes);
  }

  void SetDatabase(const char16_t* name, const Bytes& value) {
    firmware->Variables().Set(name, EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, value);
  }

  // The result tells whether the database matched. kind may be written without a match as well, so
  // the two are checked separately.
  bool Match(const char16_t* name, UINT8 operation, UINT8* kind = nullptr) {
    return MatchSignedData(SIGNED_DATA, sizeof SIGNED_DATA, name, operation, kind);
  }

  ScriptedCrypto crypto;
};

// A malformed list ends the walk of "db" with nothing found; in "dbx" it hides no revocation:
// the database counts as unreadable, which forbids every digest and every signature.
TEST_F(SignatureDb, DigestIsListedOnlyInAListOfItsTypeAndEntrySize) {
  struct Case {
    const char* what;
    Bytes value;
    bool listedInDb;
    bool forbiddenByDbx;
  };
  // The same bytes as the digest HoldDigest put in place in SetUp.
  const Bytes digest = Filled(32, 0xD1);
  // Two lists that must be stepped over come first: one with the right type but a SignatureSize of
  // 64 instead of 48, one with the right size but the SHA-384 type. The match is the second entry
  // of the third list, so the entries of a list must be walked as well.
  Bytes afterSkipped = SignatureList(EFI_CERT_SHA256_GUID, {digest}, 48);  // SignatureSize not Size + 16
  Append(afterSkipped, SignatureList(EFI_CERT_SHA384_GUID, {digest}, 32));
  Append(afterSkipped, SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 1), digest}, 32));
  // The digest lies inside the value, the list's second entry does not.
  Bytes truncated = SignatureList(EFI_CERT_SHA256_GUID, {digest, Filled(32, 1)}, 32);
  // The list claims 28 + 2 × 48 = 124 bytes and the value now holds 123.
  truncated.pop_back();
  Bytes zeroSizedList = SignatureList(EFI_CERT_SHA256_GUID, {}, 32);
  // SignatureListSize lies at offset 16, behind the type GUID. With zero there the walk could not
  // move on to the next list, which does hold the digest.
  std::memset(zeroSizedList.data() + 16, 0, 4);
  Append(zeroSizedList, SignatureList(EFI_CERT_SHA256_GUID, {digest}, 32));
  // A header-only list whose SignatureSize 8 is below an entry's own owner GUID.
  Bytes smallEntries = SignatureList(EFI_CERT_SHA256_GUID, {}, 32);
  const uint32_t eight = 8;
  // SignatureSize lies at offset 24, behind the type GUID, the list size and the header size.
  std::memcpy(smallEntries.data() + 24, &eight, 4);
  Append(smallEntries, SignatureList(EFI_CERT_SHA256_GUID, {digest}, 32));
  Bytes trailingBytes = SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 2)}, 32);
  // A list header takes 28 bytes, so 27 are one too few.
  Append(trailingBytes, Filled(27, 0));
  const Case cases[] = {
      {"listed", SignatureList(EFI_CERT_SHA256_GUID, {digest}, 32), true, true},
      {"other digest", SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 2)}, 32), false, false},
      {"found after skipped lists", afterSkipped, true, true},
      {"list runs past the value", truncated, false, true},
      {"zero SignatureListSize ends the walk", zeroSizedList, false, true},
      {"SignatureSize below 16 ends the walk", smallEntries, false, true},
      {"bytes too few for a list header after the last list", trailingBytes, false, true},
  };
  for (const Case& c : cases) {
    // Both databases get the same bytes, so the two columns differ only by how each name treats a
    // malformed value.
    SetDatabase(u"db", c.value);
    SetDatabase(u"dbx", c.value);
    EXPECT_EQ(IsDigestListed(u"db"), c.listedInDb) << c.what;
    EXPECT_EQ(IsDigestListed(u"dbx"), c.forbiddenByDbx) << c.what;
    // Starts as a kind that none of these cases may produce, so the MATCH_NONE expected below must
    // have been written by the call.
    UINT8 kind = MATCH_X509;
    EXPECT_EQ(Match(u"dbx", P7_OP_CHECK_FORBIDDEN, &kind), c.forbiddenByDbx) << c.what;
    if (c.forbiddenByDbx && !c.listedInDb) {
      // Forbidden as unreadable, not by a listed digest: every digest the loop may compute counts.
      EXPECT_EQ(kind, MATCH_NONE) << c.what;
      const UINT8 everyAlgorithm = (1U << DIGEST_SHA256) | (1U << DIGEST_SHA384) | (1U << DIGEST_SHA512);
      EXPECT_EQ(ListableDigestAlgorithms(u"dbx"), everyAlgorithm) << c.what;
    }
  }
}

TEST_F(SignatureDb, AnUnreadableDbxForbidsEverythingAndAnUnreadableDbIsEmpty) {
  const Bytes listed = SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 0xD1)}, 32);
  EXPECT_FALSE(IsDigestListed(u"dbx")) << "no dbx forbids nothing";
  EXPECT_FALSE(Match(u"dbx", P7_OP_CHECK_FORBIDDEN));

  // This entry is not the image's digest, so a true result below can only come from the failed
  // read. In "db" it is the other way round: the digest is listed, and only the failed read can
  // hide it.
  SetDatabase(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 7)}, 32));
  SetDatabase(u"db", listed);
  firmware->Variables().FailReads(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR);
  firmware->Variables().FailReads(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR);
  EXPECT_TRUE(IsDigestListed(u"dbx"));
  EXPECT_TRUE(Match(u"dbx", P7_OP_CHECK_FORBIDDEN));
  EXPECT_FALSE(IsDigestListed(u"db"));
  EXPECT_FALSE(Match(u"db", P7_OP_VERIFY_TRUSTED));
  EXPECT_TRUE(crypto.Requests().empty());
}

TEST_F(SignatureDb, ADbxThatCannotBeAllocatedForbidsEverything) {
  // The listed digest is not the image's, so the checks are true because the read fails and not
  // because an entry matches.
  SetDatabase(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 7)}, 32));
  firmware->Faults().Arm(1, FaultMode::Transient);
  EXPECT_TRUE(IsDigestListed(u"dbx"));
  // Each check reads the database anew, so the fault is armed again for the second one.
  firmware->Faults().Arm(1, FaultMode::Transient);
  EXPECT_TRUE(Match(u"dbx", P7_OP_CHECK_FORBIDDEN));
}

TEST_F(SignatureDb, DbCertificateMatchNotesTheVerifyingEntryAndDigestMatchLeavesIt) {
  Bytes db = SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 9)}, 32);
  const uint32_t certificatesAt = static_cast<uint32_t>(db.size());
  Append(db, SignatureList(EFI_CERT_X509_GUID, {Filled(40, 0xA1), Filled(40, 0xA2)}, 40));
  SetDatabase(u"db", db);
  // Only the second certificate verifies. The first must be asked, refused and passed over, which
  // makes the two requests expected below.
  crypto.Accept(0xA2, P7_OP_VERIFY_TRUSTED);

  UINT8 kind = MATCH_NONE;
  EXPECT_TRUE(Match(u"db", P7_OP_VERIFY_TRUSTED, &kind));
  EXPECT_EQ(kind, MATCH_X509);
  // The first list takes 28 + 48 = 76 bytes. Behind it come the 28-byte header of the certificate
  // list and the first entry of 16 + 40 = 56 bytes, so the second entry starts at 76 + 28 + 56 =
  // 160. The noted size includes the owner GUID, while the service is handed only the 40
  // certificate bytes.
  EXPECT_EQ(VerifyingDbEntry.Offset, certificatesAt + 28 + 56);
  EXPECT_EQ(VerifyingDbEntry.Size, 56u);
  ASSERT_EQ(crypto.Requests().size(), 2u);
  EXPECT_EQ(crypto.Requests()[1].reference, Filled(40, 0xA2));

  SetDatabase(u"db", SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 0xD1)}, 32));
  EXPECT_TRUE(Match(u"db", P7_OP_VERIFY_TRUSTED, &kind));
  EXPECT_EQ(kind, MATCH_DIGEST_SHA256);
  EXPECT_EQ(VerifyingDbEntry.Offset, certificatesAt + 28 + 56) << "a digest match keeps the noted entry";
}

// A list of another digest type, or of a type no rule reads, hides nothing behind it in "db" or "dbx".
TEST_F(SignatureDb, ListsTheDigestCannotUseArePassedOver) {
  // Made up for this test, so that the walk meets a type it has no rule for.
  const EFI_GUID unknownType = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  Bytes db = SignatureList(EFI_CERT_SHA384_GUID, {Filled(48, 3)}, 48);
  Append(db, SignatureList(unknownType, {Filled(8, 3)}, 8));
  Append(db, SignatureList(EFI_CERT_X509_GUID, {Filled(40, 0xA1)}, 40));
  SetDatabase(u"db", db);
  crypto.Accept(0xA1, P7_OP_VERIFY_TRUSTED);
  UINT8 kind = MATCH_NONE;
  EXPECT_TRUE(Match(u"db", P7_OP_VERIFY_TRUSTED, &kind));
  EXPECT_EQ(kind, MATCH_X509);

  // With a SHA-1 image digest even the list that holds this very digest is no match. Only the
  // certificate list at the end can forbid the signature.
  HoldDigest(EFI_CERT_SHA1_GUID, 20, 0xD1);
  Bytes dbx = SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 3)}, 32);
  Append(dbx, SignatureList(EFI_CERT_SHA1_GUID, {Filled(20, 0xD1)}, 20));
  Append(dbx, SignatureList(EFI_CERT_X509_GUID, {Filled(40, 0xB1)}, 40));
  SetDatabase(u"dbx", dbx);
  crypto.Accept(0xB1, P7_OP_CHECK_FORBIDDEN);
  EXPECT_TRUE(Match(u"dbx", P7_OP_CHECK_FORBIDDEN, &kind)) << "a SHA-1 image digest list is passed over too";
  EXPECT_EQ(kind, MATCH_X509);
}

// A dbx entry of a fixed-size type counts by the bytes its type needs, whatever follows them;
// entries too small for their type make the list malformed, and so "dbx" unreadable.
TEST_F(SignatureDb, InDbxAFixedSizeEntryCountsByTheBytesItsTypeNeeds) {
  struct Case {
    const char* what;
    EFI_GUID type;
    Bytes entry;           // its size is the list's SignatureSize - 16
    bool forbidsAll;       // as an unreadable "dbx"
    bool digestForbidden;  // IsDigestListed and a digest match of MatchSignedData
    bool signatureForbidden;
  };
  const Bytes digest = Filled(32, 0xD1);
  const Bytes hashEntry = RevokedCertificateHash(0xE1, EfiTimeBytes(1970, 1, 1));  // revoked since ever
  const Case cases[] = {
      {"digest, exact", EFI_CERT_SHA256_GUID, digest, false, true, true},
      {"digest, 4 bytes more", EFI_CERT_SHA256_GUID, Concat({digest, Filled(4, 0xEE)}), false, true, true},
      {"other digest, 4 bytes more", EFI_CERT_SHA256_GUID, Concat({Filled(32, 2), digest}), false, false, false},
      {"digest, 4 bytes fewer", EFI_CERT_SHA256_GUID, Filled(28, 0xD1), true, true, true},
      {"SHA-1 digest, 4 bytes fewer", EFI_CERT_SHA1_GUID, Filled(16, 0xD1), true, true, true},
      {"certificate hash, exact", EFI_CERT_X509_SHA256_GUID, hashEntry, false, false, true},
      {"certificate hash, 8 bytes more", EFI_CERT_X509_SHA256_GUID, Concat({hashEntry, Filled(8, 0xEE)}), false,
       false, true},
      {"certificate hash without its whole time", EFI_CERT_X509_SHA256_GUID, Filled(40, 0xE1), true, true, true},
      {"certificate of any size", EFI_CERT_X509_GUID, Filled(8, 0xE1), false, false, true},
  };
  for (const Case& c : cases) {
    ScriptedCrypto scripted;
    CryptoService = scripted.Protocol();
    scripted.Accept(0xE1, P7_OP_CHECK_FORBIDDEN);
    SetDatabase(u"dbx", SignatureList(c.type, {c.entry}, static_cast<uint32_t>(c.entry.size())));
    EXPECT_EQ(IsDigestListed(u"dbx"), c.digestForbidden) << c.what;
    UINT8 kind = MATCH_X509;
    EXPECT_EQ(Match(u"dbx", P7_OP_CHECK_FORBIDDEN, &kind), c.signatureForbidden) << c.what;
    if (c.forbidsAll) {
      EXPECT_EQ(kind, MATCH_NONE) << c.what;
      EXPECT_TRUE(scripted.Requests().empty()) << c.what;
      const UINT8 everyAlgorithm = (1U << DIGEST_SHA256) | (1U << DIGEST_SHA384) | (1U << DIGEST_SHA512);
      EXPECT_EQ(ListableDigestAlgorithms(u"dbx"), everyAlgorithm) << c.what;
    }
    if (CompareGuid(c.type, EFI_CERT_X509_SHA256_GUID) && !c.forbidsAll) {
      // The service picks the hash by the entry's size: it is handed the hash and the time alone.
      ASSERT_EQ(scripted.Requests().size(), 1u) << c.what;
      EXPECT_EQ(scripted.Requests()[0].reference, hashEntry) << c.what;
    }
  }
}

// In "db" a digest list whose SignatureSize is not its type's verifies nothing, whatever its
// entries begin with, and the lists after it are still read.
TEST_F(SignatureDb, InDbADigestListOfAnotherSizeVerifiesNothingAndTheListsAfterItAreRead) {
  const Bytes digest = Filled(32, 0xD1);
  const Bytes certificates = SignatureList(EFI_CERT_X509_GUID, {Filled(40, 0xA1)}, 40);
  const Bytes exactDigest = SignatureList(EFI_CERT_SHA256_GUID, {digest}, 32);
  crypto.Accept(0xA1, P7_OP_VERIFY_TRUSTED);
  const struct {
    const char* what;
    Bytes list;
  } cases[] = {
      {"4 bytes more", SignatureList(EFI_CERT_SHA256_GUID, {Concat({digest, Filled(4, 0)})}, 36)},
      {"4 bytes fewer", SignatureList(EFI_CERT_SHA256_GUID, {digest}, 28)},
  };
  for (const auto& c : cases) {
    SetDatabase(u"db", c.list);
    UINT8 kind = MATCH_NONE;
    EXPECT_FALSE(IsDigestListed(u"db")) << c.what;
    EXPECT_FALSE(Match(u"db", P7_OP_VERIFY_TRUSTED, &kind)) << c.what;
    EXPECT_EQ(kind, MATCH_DIGEST_SHA256) << c.what;

    SetDatabase(u"db", Concat({c.list, exactDigest}));
    EXPECT_TRUE(IsDigestListed(u"db")) << c.what;
    SetDatabase(u"db", Concat({c.list, certificates}));
    EXPECT_TRUE(Match(u"db", P7_OP_VERIFY_TRUSTED, &kind)) << c.what;
    EXPECT_EQ(kind, MATCH_X509) << c.what;
  }
}

TEST_F(SignatureDb, DigestListWithOtherEntrySizeNeverMatches) {
  // The first 32 bytes of the entry equal the image digest, so comparing a prefix without checking
  // the entry size would match.
  SetDatabase(u"db", SignatureList(EFI_CERT_SHA256_GUID, {Filled(48, 0xD1)}, 48));
  UINT8 kind = MATCH_NONE;
  EXPECT_FALSE(Match(u"db", P7_OP_VERIFY_TRUSTED, &kind));
  // The kind names the sort of list that was looked at, even though nothing matched. Callers must
  // go by the return value.
  EXPECT_EQ(kind, MATCH_DIGEST_SHA256);
}

// A dbx certificate-hash entry (kind 5) against the signing time of a timestamp that "dbt" trusts.
TEST_F(SignatureDb, RevocationTimeWeighsAgainstTheTrustedTimestamp) {
  // Seconds since 1970: 19723 days × 86400.
  const UINT64 signedAt2024 = 1704067200;  // 2024-01-01 00:00:00
  struct Case {
    const char* what;
    Bytes revocation;
    Bytes dbt;
    UINT64 signingTime;
    bool forbidden;
    size_t timestampRequests;
  };
  const Bytes authority = SignatureList(EFI_CERT_X509_GUID, {Filled(40, 0xC1)}, 40);
  // The image's own digest (0xD1 bytes): no certificate, so it vouches for no timestamp.
  const Bytes imageDigest = SignatureList(EFI_CERT_SHA256_GUID, {Filled(32, 0xD1)}, 32);
  // The walk of "dbt" must go on past the digest to reach the certificate that can vouch for the
  // timestamp.
  Bytes digestThenAuthority = imageDigest;
  Append(digestThenAuthority, authority);
  // A revocation is lifted only when its time is later than a trusted signing time; equal times
  // still forbid. With an invalid month or a time at the epoch the answer is fixed, so no
  // timestamp is asked for. 0x80000000 is the first second that a signed 32-bit count cannot hold,
  // and the start of 2107 lies beyond an unsigned one, so the last two cases need 64-bit times.
  const Case cases[] = {
      {"revoked after the signature", EfiTimeBytes(2025, 1, 1), authority, signedAt2024, false, 1},
      {"revoked at the signing time", EfiTimeBytes(2024, 1, 1), authority, signedAt2024, true, 1},
      {"revoked before the signature", EfiTimeBytes(2023, 1, 1), authority, signedAt2024, true, 1},
      {"no dbt", EfiTimeBytes(2025, 1, 1), {}, signedAt2024, true, 0},
      {"dbt lists only the image's digest", EfiTimeBytes(2025, 1, 1), imageDigest, signedAt2024, true, 0},
      {"dbt lists the image's digest ahead of the authority", EfiTimeBytes(2025, 1, 1), digestThenAuthority,
       signedAt2024, false, 1},
      {"invalid revocation time", EfiTimeBytes(2025, 13, 1), authority, signedAt2024, true, 0},
      {"revocation at the epoch", EfiTimeBytes(1970, 1, 1), authority, signedAt2024, true, 0},
      {"signing time past 2038 against an earlier revocation", EfiTimeBytes(2025, 1, 1), authority,
       0x80000000ull + 5, true, 1},
      {"signing time past 2038 before a later revocation", EfiTimeBytes(2107, 1, 1), authority, 0x80000000ull + 5,
       false, 1},
  };
  for (const Case& c : cases) {
    SetDatabase(u"dbt", c.dbt);
    SetDatabase(u"dbx", SignatureList(EFI_CERT_X509_SHA256_GUID, {RevokedCertificateHash(0xE1, c.revocation)}, 48));
    // A fresh service for each case starts the request count at zero. It takes over from the
    // fixture's object, which this test does not use.
    ScriptedCrypto scripted;
    CryptoService = scripted.Protocol();
    scripted.Accept(0xE1, P7_OP_CHECK_FORBIDDEN);
    scripted.Accept(0xC1, P7_OP_TIMESTAMP_TIME, c.signingTime);
    UINT8 kind = MATCH_NONE;
    EXPECT_EQ(Match(u"dbx", P7_OP_CHECK_FORBIDDEN, &kind), c.forbidden) << c.what;
    // The kind is set in the cases that are not forbidden too, as the entry's hash did name a
    // certificate of the signature.
    EXPECT_EQ(kind, MATCH_X509_SHA256) << c.what;
    EXPECT_EQ(scripted.CountOf(P7_OP_TIMESTAMP_TIME), c.timestampRequests) << c.what;
  }
}

TEST_F(SignatureDb, DbtIsAskedOnceForAllRevocationTimesOfOneCheck) {
  SetDatabase(u"dbt", SignatureList(EFI_CERT_X509_GUID, {Filled(40, 0xC0), Filled(40, 0xC1)}, 40));
  // All three revocations are later than the signing time in 2024, so none forbids and the walk
  // reaches the last entry. Asking "dbt" anew for each would make 3 × 2 = 6 timestamp requests
  // instead of 2.
  SetDatabase(u"dbx", SignatureList(EFI_CERT_X509_SHA256_GUID,
                                    {RevokedCertificateHash(0xE1, EfiTimeBytes(2030, 1, 1)),
                                     RevokedCertificateHash(0xE2, EfiTimeBytes(2031, 1, 1)),
                                     RevokedCertificateHash(0xE3, EfiTimeBytes(2032, 1, 1))},
                                    48));
  for (uint8_t tag : {0xE1, 0xE2, 0xE3}) crypto.Accept(tag, P7_OP_CHECK_FORBIDDEN);
  crypto.Accept(0xC1, P7_OP_TIMESTAMP_TIME, 1704067200);
  EXPECT_FALSE(Match(u"dbx", P7_OP_CHECK_FORBIDDEN));
  EXPECT_EQ(crypto.CountOf(P7_OP_CHECK_FORBIDDEN), 3u);
  EXPECT_EQ(crypto.CountOf(P7_OP_TIMESTAMP_TIME), 2u) << "both dbt entries, once";
  EXPECT_EQ(TimestampSigningTime, 1704067200);
}

TEST_F(SignatureDb, ReadSecurityDatabaseReportsTheSizeAndOwnsNothingOnFailure) {
  // These bytes form no valid signature list: the function returns the raw value and leaves the
  // parsing to its callers.
  SetDatabase(u"db", Filled(100, 5));
  UINT8* data = nullptr;
  UINT64 size = 0;
  ASSERT_EQ(ReadSecurityDatabase(u"db", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(Bytes(data, data + size), Filled(100, 5));
  // On success the buffer belongs to the caller.
  FreePool(data);

  // No test sets this database. data and size still hold the values of the first call, so the
  // checks below show that a failure resets both.
  EXPECT_EQ(ReadSecurityDatabase(u"dbr", &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  firmware->Faults().Arm(2, FaultMode::Transient);  // call 1 is the GetVariable that asks the size
  EXPECT_EQ(ReadSecurityDatabase(u"db", &data, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(data, nullptr);
}

}  // namespace
}  // namespace imagegate::testing
