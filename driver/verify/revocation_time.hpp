// SPDX-License-Identifier: MIT
// When a to-be-signed hash entry of "dbx" revokes a signature: its revocation time, read after
// the hash, weighed against the signing time of a timestamp that "dbt" trusts. The command line
// tells a user why an entry revoked or did not from the same rule.
#pragma once

#include "../include/bytes.hpp"
#include "../include/uefi_types.hpp"
#include "efi_time.hpp"
#include "fixed_size_entries.hpp"

// The revocation time of an entry of the list type, in seconds since 1970: the EFI_TIME that
// follows the hash. False when the entry has none: a time that cannot be converted, or the epoch
// itself, stands for "revoked whatever the timestamp says"; so does an entry of another type or
// one too short for its hash and time.
inline bool EntryRevocationTime(const EFI_GUID& type, const UINT8* entryData, UINT64 entryDataSize,
                                UINT64* seconds) {
  const UINT64 hashSize = ToBeSignedHashSize(type);
  if (hashSize == 0 || !RangeWithin(hashSize, sizeof(EFI_TIME), entryDataSize)) return false;
  EFI_TIME revocation;
  CopyBytes(&revocation, entryData + hashSize, sizeof revocation);
  return !EFI_ERROR(EfiTimeToSeconds(revocation, seconds)) && *seconds != 0;
}

// Whether an entry with a revocation time revokes: unless a timestamp "dbt" verified shows the
// signature was made before that time. A signing time equal to it is not before it.
constexpr bool RevokesDespiteTimestamp(UINT64 revokedAt, bool timestampVerified, INT64 signingTime) {
  if (!timestampVerified) return true;
  return signingTime >= static_cast<INT64>(revokedAt);
}
