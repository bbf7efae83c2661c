// SPDX-License-Identifier: MIT
// The Authenticode digest of the image under verification, kept module-wide so that signature
// matching and the execution information read the digest last computed.
#pragma once

#include "../include/uefi_types.hpp"

inline constexpr UINT32 DIGEST_SHA1 = 0;
inline constexpr UINT32 DIGEST_SHA256 = 1;
inline constexpr UINT32 DIGEST_SHA384 = 2;
inline constexpr UINT32 DIGEST_SHA512 = 3;
inline constexpr UINT32 DIGEST_NONE = 4;

inline constexpr UINTN DIGEST_MAX_SIZE = 64;

struct ImageDigestRecord {
  UINT32 Algorithm;
  UINT8 Bytes[DIGEST_MAX_SIZE];
  EFI_GUID CertType;  // the signature-list type of the algorithm
  UINT64 Size;
};

extern ImageDigestRecord ImageDigest;

// Computes the digest of CurrentImage with algorithm 0 to 3 into ImageDigest; true when the
// crypto service reported success.
bool ComputeImageDigest(UINT32 algorithm);

// Asks the crypto service which algorithm the PKCS#7 SignedData uses, then obtains that digest.
EFI_STATUS DigestForSignedData(const UINT8* signedData, UINT64 size);

// Between the two calls (one verification request, whose CurrentImage does not change) every
// digest computed is kept by algorithm, and asking for it again copies it into ImageDigest:
// a signature's digest and the digest loop's of the same algorithm are computed once. Outside
// a request, and with the digest saving off, every digest is computed afresh.
void BeginImageDigestRequest();
void EndImageDigestRequest();

// The signature-list type that holds digests of the algorithm (0 to 3).
const EFI_GUID& DigestListType(UINT32 algorithm);

// ComputeImageDigest, or the copy of this request's digest of the algorithm.
bool ObtainImageDigest(UINT32 algorithm);

void ResetImageDigest();
