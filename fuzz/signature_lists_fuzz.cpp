// SPDX-License-Identifier: MIT
// The signature-list matchers alone: IsDigestListed and MatchSignedData over arbitrary "db",
// "dbx" and "dbt", with a scripted crypto service so that every verdict the service can give is
// reached without a real signature. The script reads every byte it is handed, so a reference
// that reaches past its list is caught.
//
// Input: byte 0 picks the digest (bits 0-1: SHA-1, SHA-256, SHA-384, SHA-512) and whether a
// crypto service is present (bit 2); bytes 1-2 and 3-4 are the lengths of "db" and "dbx"; bytes
// 5-12 the signing time the service reports for a timestamp; then 64 digest bytes; then "db",
// "dbx", and the rest is "dbt".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/include/crypto_service.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/image_digest.hpp"
#include "driver/verify/signature_db.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/dxe/firmware.hpp"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct ScriptedCrypto {
  CRYPTO_SERVICE_PROTOCOL protocol;
  UINT64 signingTime;
  UINT64 calls;
};

// Success when the reference's bytes sum to an odd number: the fuzzer reaches both answers by
// changing one byte of an entry.
EFI_STATUS EFIAPI ScriptedPkcs7Request(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* SignedData, UINT64 SignedDataSize,
                                       const UINT8* Reference, UINT64 ReferenceSize, VOID** Data, UINT64* DataSize,
                                       UINT8 Operation, UINT32) {
  auto* self = reinterpret_cast<ScriptedCrypto*>(This);
  ++self->calls;
  Require(Data != nullptr && DataSize != nullptr);
  unsigned sum = 0;
  for (UINT64 i = 0; i < SignedDataSize; ++i) sum += SignedData[i];
  for (UINT64 i = 0; i < ReferenceSize; ++i) sum += Reference[i];
  if (Operation == P7_OP_CHECK_FORBIDDEN) Require(*Data != nullptr && *DataSize <= DIGEST_MAX_SIZE);
  if ((sum & 1) == 0) return EFI_SECURITY_VIOLATION;
  if (Operation == P7_OP_TIMESTAMP_TIME) *DataSize = self->signingTime;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnusedHashRegions(CRYPTO_SERVICE_PROTOCOL*, const EFI_GUID*, UINT64, const UINT8* const*,
                                    const UINT64*, UINT8*) {
  std::abort();
}

struct DigestChoice {
  UINT32 algorithm;
  const EFI_GUID* certType;
  UINT64 size;
};
constexpr DigestChoice kDigests[] = {{DIGEST_SHA1, &EFI_CERT_SHA1_GUID, 20},
                                     {DIGEST_SHA256, &EFI_CERT_SHA256_GUID, 32},
                                     {DIGEST_SHA384, &EFI_CERT_SHA384_GUID, 48},
                                     {DIGEST_SHA512, &EFI_CERT_SHA512_GUID, 64}};

bool Contains(const std::vector<uint8_t>& haystack, const uint8_t* needle, size_t size) {
  return std::search(haystack.begin(), haystack.end(), needle, needle + size) != haystack.end();
}

// A value whose walk as "dbx" a malformed list cuts short (a list too small for its fixed-size
// type among them): as "dbx" it forbids everything.
bool HoldsMalformedList(const std::vector<uint8_t>& value) {
  SignatureListWalk walk(value.data(), value.size(), true);
  SignatureListView list;
  while (walk.Next(&list)) {
  }
  return walk.EndedAtMalformedList();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 13 + 64;
  if (size < kHeader) return 0;
  const DigestChoice& digest = kDigests[data[0] & 3];
  const bool withCrypto = (data[0] & 4) != 0;
  const size_t dbLength = data[1] | (data[2] << 8);
  const size_t dbxLength = data[3] | (data[4] << 8);
  UINT64 signingTime = 0;
  std::memcpy(&signingTime, data + 5, sizeof signingTime);
  const uint8_t* at = data + kHeader;
  size_t left = size - kHeader;
  auto take = [&](size_t wanted) {
    const size_t n = std::min(wanted, left);
    std::vector<uint8_t> part(at, at + n);
    at += n;
    left -= n;
    return part;
  };
  const std::vector<uint8_t> db = take(dbLength);
  const std::vector<uint8_t> dbx = take(dbxLength);
  const std::vector<uint8_t> dbt = take(left);

  imagegate::Firmware firmware;
  Require(!EFI_ERROR(firmware.StartDriver(imagegate::LinkedDriver())));
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  firmware.Variables().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, db);
  firmware.Variables().Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, dbx);
  firmware.Variables().Set(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, dbt);

  ScriptedCrypto crypto = {{nullptr, ScriptedPkcs7Request, UnusedHashRegions}, signingTime, 0};
  CryptoService = withCrypto ? &crypto.protocol : nullptr;
  ImageDigest.Algorithm = digest.algorithm;
  ImageDigest.CertType = *digest.certType;
  ImageDigest.Size = digest.size;
  std::memcpy(ImageDigest.Bytes, data + 13, sizeof ImageDigest.Bytes);

  const size_t outstanding = firmware.PoolServices().OutstandingCount();
  // A listed digest is one of the value's entries: its bytes are in the value. A malformed "dbx"
  // lists every digest.
  const bool dbxMalformed = HoldsMalformedList(dbx);
  if (IsDigestListed(u"db")) Require(Contains(db, ImageDigest.Bytes, digest.size));
  if (IsDigestListed(u"dbx")) Require(dbxMalformed || Contains(dbx, ImageDigest.Bytes, digest.size));
  if (dbxMalformed) Require(IsDigestListed(u"dbx"));

  // A signature verified by "db" names an entry that lies inside "db", past a list header.
  const UINT8 signedData[4] = {0x30, 0x82, 0x01, 0x00};
  UINT8 kind = 0xFF;
  if (MatchSignedData(signedData, sizeof signedData, u"db", P7_OP_VERIFY_TRUSTED, &kind)) {
    Require(kind != MATCH_NONE && kind <= MATCH_X509_SHA512);
    if (kind >= MATCH_X509) {
      Require(withCrypto);
      Require(VerifyingDbEntry.Offset >= sizeof(EFI_SIGNATURE_LIST));
      Require(VerifyingDbEntry.Size >= sizeof(EFI_SIGNATURE_DATA));
      Require(static_cast<UINT64>(VerifyingDbEntry.Offset) + VerifyingDbEntry.Size <= db.size());
    } else {
      Require(Contains(db, ImageDigest.Bytes, digest.size));
    }
  }
  // A forbidden certificate without a crypto service cannot be told: only digests match then.
  if (MatchSignedData(signedData, sizeof signedData, u"dbx", P7_OP_CHECK_FORBIDDEN, &kind) && !withCrypto) {
    Require((dbxMalformed && kind == MATCH_NONE) ||
            (IsDigestMatchKind(kind) && Contains(dbx, ImageDigest.Bytes, digest.size)));
  }
  if (dbxMalformed) Require(MatchSignedData(signedData, sizeof signedData, u"dbx", P7_OP_CHECK_FORBIDDEN, nullptr));
  // A timestamp is vouched for by a certificate entry only, never by a listed digest.
  if (MatchSignedData(signedData, sizeof signedData, u"dbt", P7_OP_TIMESTAMP_TIME, &kind)) {
    Require(kind >= MATCH_X509 && TimestampSigningTime == static_cast<INT64>(signingTime));
  }
  if (!withCrypto) Require(crypto.calls == 0);
  Require(firmware.PoolServices().OutstandingCount() == outstanding);
  Require(firmware.Misuse().empty());
  CryptoService = nullptr;
  return 0;
}
