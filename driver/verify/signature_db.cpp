// SPDX-License-Identifier: MIT

#include "signature_db.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"
#include "../include/crypto_service.hpp"
#include "../include/guids.hpp"
#include "fixed_size_entries.hpp"
#include "image_digest.hpp"
#include "revocation_time.hpp"
#include "signature_list_walk.hpp"
#include "verification_settings.hpp"

constinit DatabaseEntryRecord VerifyingDbEntry = {0, 0};
constinit DatabaseEntryRecord ForbiddingDbxEntry = {0, 0};
constinit INT64 TimestampSigningTime = 0;

void ResetSignatureDbState() {
  VerifyingDbEntry = {0, 0};
  ForbiddingDbxEntry = {0, 0};
  TimestampSigningTime = 0;
}

namespace {

constexpr UINT32 PKCS7_REQUEST_FLAGS = 3;

bool IsForbiddenDatabase(const CHAR16* name) {
  return name[0] == u'd' && name[1] == u'b' && name[2] == u'x' && name[3] == 0;
}

// In audit mode later signatures and digests may match other entries: the first is kept.
void NoteForbiddingEntry(const CHAR16* name, UINT64 entryOffset, UINT32 signatureSize) {
  if (!IsForbiddenDatabase(name) || ForbiddingDbxEntry.Size != 0) return;
  ForbiddingDbxEntry = {static_cast<UINT32>(entryOffset), signatureSize};
}

// The read rule: a "dbx" that exists but cannot be read forbids everything; any other read that
// yields no data answers false.
enum class DatabaseRead { Data, Forbidden, Empty };

DatabaseRead ReadByRule(const CHAR16* name, UINT8** data, UINT64* size) {
  const EFI_STATUS status = ReadSecurityDatabase(name, data, size);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND && IsForbiddenDatabase(name)) return DatabaseRead::Forbidden;
  if (EFI_ERROR(status) || *data == nullptr) return DatabaseRead::Empty;
  return DatabaseRead::Data;
}

// The kind of a list by its type, or MATCH_NONE for a type this matcher cannot use.
UINT8 ListKind(const EFI_GUID& type) {
  if (CompareGuid(type, EFI_CERT_X509_GUID)) return MATCH_X509;
  if (CompareGuid(type, ImageDigest.CertType)) {
    if (ImageDigest.Size == 32) return MATCH_DIGEST_SHA256;
    if (ImageDigest.Size == 48) return MATCH_DIGEST_SHA384;
    if (ImageDigest.Size == 64) return MATCH_DIGEST_SHA512;
    return MATCH_NONE;
  }
  if (CompareGuid(type, EFI_CERT_X509_SHA256_GUID)) return MATCH_X509_SHA256;
  if (CompareGuid(type, EFI_CERT_X509_SHA384_GUID)) return MATCH_X509_SHA384;
  if (CompareGuid(type, EFI_CERT_X509_SHA512_GUID)) return MATCH_X509_SHA512;
  return MATCH_NONE;
}

// One signed data against the entries of one database, with the timestamp verdict of "dbt"
// asked at most once for all of "dbx"'s revocation times.
class SignedDataMatch {
 public:
  SignedDataMatch(const UINT8* signedData, UINT64 signedDataSize, UINT8 operation)
      : SignedData(signedData), SignedDataSize(signedDataSize), Operation(operation) {}

  // True when the entry matches; may set VerifyingDbEntry or TimestampSigningTime.
  bool MatchesCertificateEntry(UINT8 kind, const SignatureListView& list, const UINT8* entryData,
                               UINT64 entryDataSize, UINT64 entryOffset) {
    if (CryptoService == nullptr) return false;
    // A certificate-hash entry of "db" or "dbt" too short for its hash and revocation time names
    // nothing (in "dbx" its list has already made the walk count as malformed).
    const UINT64 hashSize = ToBeSignedHashSize(list.SignatureType);
    if (hashSize != 0 && !RangeWithin(hashSize, sizeof(EFI_TIME), entryDataSize)) return false;
    VOID* digest = ImageDigest.Bytes;
    UINT64 cell = ImageDigest.Size;
    const EFI_STATUS status = CryptoService->Pkcs7Request(CryptoService, SignedData, SignedDataSize, entryData,
                                                          entryDataSize, &digest, &cell, Operation,
                                                          PKCS7_REQUEST_FLAGS);
    if (EFI_ERROR(status)) {
      // A service that could not answer (out of memory, a device error) must not clear a
      // "dbx" entry.
      return Operation == P7_OP_CHECK_FORBIDDEN && !P7EntryNamesNothing(status);
    }
    if (Operation == P7_OP_VERIFY_TRUSTED) {
      VerifyingDbEntry = {static_cast<UINT32>(entryOffset), list.SignatureSize};
      return true;
    }
    if (Operation == P7_OP_TIMESTAMP_TIME) {
      TimestampSigningTime = static_cast<INT64>(cell);
      return true;
    }
    if (kind == MATCH_X509) return true;
    return IsRevokedAtThisTime(list.SignatureType, entryData, entryDataSize);
  }

 private:
  // "dbt" is asked only for an entry that has a revocation time, and then once.
  bool IsRevokedAtThisTime(const EFI_GUID& type, const UINT8* entryData, UINT64 entryDataSize) {
    UINT64 revokedAt = 0;
    if (!EntryRevocationTime(type, entryData, entryDataSize, &revokedAt)) return true;
    if (!TimestampAsked) {
      TimestampVerified = MatchSignedData(SignedData, SignedDataSize, u"dbt", P7_OP_TIMESTAMP_TIME, nullptr);
      TimestampAsked = true;
    }
    return RevokesDespiteTimestamp(revokedAt, TimestampVerified, TimestampSigningTime);
  }

  const UINT8* SignedData;
  UINT64 SignedDataSize;
  UINT8 Operation;
  bool TimestampAsked = false;
  bool TimestampVerified = false;
};

}  // namespace

EFI_STATUS ReadSecurityDatabase(const CHAR16* name, UINT8** data, UINT64* size) {
  *data = nullptr;
  *size = 0;
  EFI_RUNTIME_SERVICES* runtime = FirmwareContext.RuntimeServices;
  UINTN reported = 0;
  EFI_STATUS status = runtime->GetVariable(name, &EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, &reported, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  auto* buffer = static_cast<UINT8*>(AllocateBootPool(reported));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN read = reported;
  status = runtime->GetVariable(name, &EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, &read, buffer);
  if (EFI_ERROR(status)) {
    FreePool(buffer);
    buffer = nullptr;
  }
  *data = buffer;
  *size = reported;
  return status;
}

namespace {

// A "dbx" whose walk a malformed list cut short counts as unreadable: the revocations behind the
// bad list were never looked at. In "db" and "dbt" the walk simply ends there.
bool ForbidsAsUnreadable(const CHAR16* name, const SignatureListWalk& walk) {
  return walk.EndedAtMalformedList() && IsForbiddenDatabase(name);
}

// In "dbx" a list too small for its fixed-size type cuts the walk short as a malformed list does;
// in "db" and "dbt" it merely matches nothing.
SignatureListWalk DatabaseWalk(const CHAR16* name, const UINT8* data, UINT64 size) {
  return SignatureListWalk(data, size, IsForbiddenDatabase(name));
}

// The SignatureData bytes of the list's entries that its matcher reads.
UINT64 MatchedDataSize(const CHAR16* name, const SignatureListView& list) {
  return MatchedSignatureDataSize(list.SignatureType, list.SignatureSize, IsForbiddenDatabase(name));
}

// Reads the database by the read rule and puts each of its lists, in order, to the test until one
// passes; a "dbx" that cannot be read passes without a list.
template <typename ListTest>
bool AnyList(const CHAR16* name, ListTest passes) {
  UINT8* data = nullptr;
  UINT64 size = 0;
  const DatabaseRead read = ReadByRule(name, &data, &size);
  if (read != DatabaseRead::Data) return read == DatabaseRead::Forbidden;
  bool passed = false;
  SignatureListWalk walk = DatabaseWalk(name, data, size);
  SignatureListView list;
  while (!passed && walk.Next(&list)) passed = passes(data, list);
  FreePool(data);
  return passed || ForbidsAsUnreadable(name, walk);
}

}  // namespace

bool IsDigestListed(const CHAR16* name) {
  return AnyList(name, [name](const UINT8* data, const SignatureListView& list) {
    if (!CompareGuid(list.SignatureType, ImageDigest.CertType)) return false;
    if (MatchedDataSize(name, list) != ImageDigest.Size) return false;
    for (UINT64 i = 0; i < list.Count; ++i) {
      const UINT64 entryOffset = list.FirstEntryOffset + i * list.SignatureSize;
      if (BytesEqual(data + entryOffset + sizeof(EFI_SIGNATURE_DATA), ImageDigest.Bytes, ImageDigest.Size)) {
        NoteForbiddingEntry(name, entryOffset, list.SignatureSize);
        return true;
      }
    }
    return false;
  });
}

UINT8 ListableDigestAlgorithms(const CHAR16* name) {
  UINT8 algorithms = 0;
  const bool forbidsAll = AnyList(name, [&algorithms](const UINT8*, const SignatureListView& list) {
    for (UINT32 algorithm = DIGEST_SHA256; algorithm <= DIGEST_SHA512; ++algorithm) {
      if (CompareGuid(list.SignatureType, DigestListType(algorithm))) algorithms |= 1U << algorithm;
    }
    return false;  // every list is looked at
  });
  return forbidsAll ? (1U << DIGEST_SHA256) | (1U << DIGEST_SHA384) | (1U << DIGEST_SHA512) : algorithms;
}

bool MatchSignedData(const UINT8* signedData, UINT64 signedDataSize, const CHAR16* name, UINT8 operation,
                     UINT8* kind) {
  TimestampSigningTime = 0;
  UINT8* data = nullptr;
  UINT64 size = 0;
  const DatabaseRead read = ReadByRule(name, &data, &size);
  if (read != DatabaseRead::Data) return read == DatabaseRead::Forbidden;

  SignedDataMatch match(signedData, signedDataSize, operation);
  UINT8 currentKind = MATCH_NONE;
  bool matched = false;
  SignatureListWalk walk = DatabaseWalk(name, data, size);
  SignatureListView list;
  while (!matched && walk.Next(&list)) {
    currentKind = ListKind(list.SignatureType);
    // A list this digest cannot be compared with (SHA-256 hashes ahead of the certificates, for
    // an image signed with SHA-1 or SHA-384) is passed over: stopping at it would hide every
    // forbidden certificate of "dbx", and every trusted one of "db", behind it.
    if (currentKind == MATCH_NONE) continue;
    // Only a certificate can vouch for a timestamp: the image's own digest in "dbt" carries no
    // signing time, and taking it for one of time 0 would cancel every dated revocation.
    if (operation == P7_OP_TIMESTAMP_TIME && IsDigestMatchKind(currentKind)) continue;
    const UINT64 entryDataSize = MatchedDataSize(name, list);
    for (UINT64 i = 0; i < list.Count && !matched; ++i) {
      const UINT64 entryOffset = list.FirstEntryOffset + i * list.SignatureSize;
      const UINT8* entryData = data + entryOffset + sizeof(EFI_SIGNATURE_DATA);
      if (IsDigestMatchKind(currentKind)) {
        matched = entryDataSize == ImageDigest.Size && BytesEqual(entryData, ImageDigest.Bytes, ImageDigest.Size);
      } else {
        matched = match.MatchesCertificateEntry(currentKind, list, entryData, entryDataSize, entryOffset);
      }
      if (matched) NoteForbiddingEntry(name, entryOffset, list.SignatureSize);
    }
  }
  FreePool(data);
  if (!matched && ForbidsAsUnreadable(name, walk)) {
    matched = true;
    currentKind = MATCH_NONE;  // forbidden as an unreadable "dbx" is, not by a listed digest
  }
  if (kind != nullptr) *kind = currentKind;
  return matched;
}
