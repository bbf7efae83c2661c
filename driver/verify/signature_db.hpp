// SPDX-License-Identifier: MIT
// Matching against the signature databases "db", "dbx" and "dbt": the image's own digest is
// compared here byte for byte, signatures are handed to the crypto service per certificate entry.
#pragma once

#include "../include/uefi_types.hpp"

// How MatchSignedData saw the list that held its match.
inline constexpr UINT8 MATCH_NONE = 0;
inline constexpr UINT8 MATCH_DIGEST_SHA256 = 1;
inline constexpr UINT8 MATCH_DIGEST_SHA384 = 2;
inline constexpr UINT8 MATCH_DIGEST_SHA512 = 3;
inline constexpr UINT8 MATCH_X509 = 4;
inline constexpr UINT8 MATCH_X509_SHA256 = 5;
inline constexpr UINT8 MATCH_X509_SHA384 = 6;
inline constexpr UINT8 MATCH_X509_SHA512 = 7;

constexpr bool IsDigestMatchKind(UINT8 kind) { return kind >= MATCH_DIGEST_SHA256 && kind <= MATCH_DIGEST_SHA512; }

// Where an entry lies in a database value: the byte offset of its EFI_SIGNATURE_DATA, and that
// list's SignatureSize. Size 0 is no entry.
struct DatabaseEntryRecord {
  UINT32 Offset;
  UINT32 Size;
};

// The "db" certificate that verified a signature.
extern DatabaseEntryRecord VerifyingDbEntry;
// The first "dbx" entry that forbade something of the image since the request began: a
// certificate or TBS hash a signature's chain holds, an entry the crypto service could not
// answer for, or one of the image's digests. A "dbx" that cannot be read forbids without one.
extern DatabaseEntryRecord ForbiddingDbxEntry;
// The signing time of the last timestamp verified against "dbt", seconds since 1970. All 64 bits
// of the service's answer are kept: in 32 bits every time after 2038-01-19 would turn negative
// and seem older than any revocation.
extern INT64 TimestampSigningTime;

void ResetSignatureDbState();

// The caller frees the data with FreePool.
EFI_STATUS ReadSecurityDatabase(const CHAR16* name, UINT8** data, UINT64* size);

bool IsDigestListed(const CHAR16* name);

// The image-digest algorithms, as bits 1 << DIGEST_SHA256 to 1 << DIGEST_SHA512, whose digest
// IsDigestListed could find in the database: it holds a list of their type, or it is a "dbx"
// that cannot be read, which forbids every digest.
UINT8 ListableDigestAlgorithms(const CHAR16* name);

bool MatchSignedData(const UINT8* signedData, UINT64 signedDataSize, const CHAR16* name, UINT8 operation,
                     UINT8* kind);
