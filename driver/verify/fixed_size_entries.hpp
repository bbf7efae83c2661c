// SPDX-License-Identifier: MIT
// Signature lists whose type fixes the size of every entry: the image digests and the
// to-be-signed hashes of certificates (the hash, then the revocation time). A list whose
// SignatureSize disagrees with its type is read one way by the driver, and the command line
// tells a user what that way is from the same rule.
#pragma once

#include "../include/guids.hpp"
#include "../include/signature_list.hpp"
#include "../include/uefi_types.hpp"

// The hash bytes of a to-be-signed hash entry, which its revocation time follows; 0 for the
// other types.
constexpr UINT64 ToBeSignedHashSize(const EFI_GUID& type) {
  if (CompareGuid(type, EFI_CERT_X509_SHA256_GUID)) return 32;
  if (CompareGuid(type, EFI_CERT_X509_SHA384_GUID)) return 48;
  if (CompareGuid(type, EFI_CERT_X509_SHA512_GUID)) return 64;
  return 0;
}

// The SignatureData bytes an entry of the type holds; 0 for a type whose entries vary in size
// (EFI_CERT_X509_GUID) or that fixes none.
constexpr UINT64 FixedSignatureDataSize(const EFI_GUID& type) {
  if (CompareGuid(type, EFI_CERT_SHA1_GUID)) return 20;
  if (CompareGuid(type, EFI_CERT_SHA256_GUID)) return 32;
  if (CompareGuid(type, EFI_CERT_SHA384_GUID)) return 48;
  if (CompareGuid(type, EFI_CERT_SHA512_GUID)) return 64;
  const UINT64 hash = ToBeSignedHashSize(type);
  return hash != 0 ? hash + sizeof(EFI_TIME) : 0;
}

// A list of a fixed-size type whose entries are too small for what the type puts in them: in
// "dbx" it is malformed, and so unreadable (which forbids everything).
constexpr bool EntriesTooSmallForType(const EFI_GUID& type, UINT32 signatureSize) {
  const UINT64 fixed = FixedSignatureDataSize(type);
  return fixed != 0 && signatureSize < fixed + sizeof(EFI_SIGNATURE_DATA);
}

// The leading bytes of each entry's SignatureData that are matched. In "dbx" an entry of a
// fixed-size type counts by the bytes its type needs, so bytes after them cannot hide a
// revocation; elsewhere the whole entry is matched, and one of another size than its type's
// matches nothing. signatureSize is at least 16 and, in "dbx", not too small for the type.
constexpr UINT64 MatchedSignatureDataSize(const EFI_GUID& type, UINT32 signatureSize, bool forbiddenDatabase) {
  const UINT64 fixed = FixedSignatureDataSize(type);
  return forbiddenDatabase && fixed != 0 ? fixed : signatureSize - sizeof(EFI_SIGNATURE_DATA);
}
