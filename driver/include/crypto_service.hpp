// SPDX-License-Identifier: MIT
// The platform's signature crypto service: all PKCS#7, X.509 and hash work the driver needs,
// reached through one protocol. The driver carries no cryptography of its own.
#pragma once

#include "uefi_types.hpp"

inline constexpr EFI_GUID CRYPTO_SERVICE_PROTOCOL_GUID = {0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};

// UEFI Specification, EFI_HASH2_PROTOCOL algorithm GUIDs.
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA1_GUID = {0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// Pkcs7Request operation codes.
inline constexpr UINT8 P7_OP_DONE = 0;
inline constexpr UINT8 P7_OP_VERIFY_TRUSTED = 1;
inline constexpr UINT8 P7_OP_DIGEST_ALGORITHM = 6;
// Success: the "dbx" entry names a certificate of the signed data.
inline constexpr UINT8 P7_OP_CHECK_FORBIDDEN = 12;
inline constexpr UINT8 P7_OP_TIMESTAMP_TIME = 16;
inline constexpr UINT8 P7_OP_SIGNER_CERTS = 17;
inline constexpr UINT8 P7_OP_OTHER_CERTS = 18;

// The cell that P7_OP_DIGEST_ALGORITHM fills.
inline constexpr UINT8 P7_DIGEST_SHA1 = 0;
inline constexpr UINT8 P7_DIGEST_SHA256 = 1;
inline constexpr UINT8 P7_DIGEST_SHA384 = 2;
inline constexpr UINT8 P7_DIGEST_SHA512 = 3;

// Which errors of the service mean "no". A service that could not answer (out of memory, a device
// error, a status it should never give) must never clear a revocation or skip a signature, so
// every other error counts against the image.
//
// P7_OP_CHECK_FORBIDDEN: EFI_NOT_FOUND, and only it, says the "dbx" entry names none of the
// signed data's certificates; any other error counts the entry as naming one.
constexpr bool P7EntryNamesNothing(EFI_STATUS status) { return status == EFI_NOT_FOUND; }
// Asked about a signature before anything else (P7_OP_DIGEST_ALGORITHM): EFI_UNSUPPORTED (no
// known digest algorithm) and EFI_INVALID_PARAMETER (signed data the service cannot read) let
// the signature be passed over, as if absent; any other error counts it as forbidden.
constexpr bool P7SignaturePassedOver(EFI_STATUS status) {
  return status == EFI_UNSUPPORTED || status == EFI_INVALID_PARAMETER;
}

// HashRegions takes from 2 to 27 regions and writes into a 64-byte buffer.
inline constexpr UINT64 HASH_REGIONS_MIN = 2;
inline constexpr UINT64 HASH_REGIONS_MAX = 27;
inline constexpr UINTN HASH_OUTPUT_SIZE = 64;

// A CertificateList returned by P7_OP_SIGNER_CERTS and P7_OP_OTHER_CERTS: a count byte, then
// that many packed 12-byte references (u32 length, u64 address of a DER certificate that the
// service owns).
inline constexpr UINTN CERTIFICATE_LIST_HEADER_SIZE = 1;
inline constexpr UINTN CERTIFICATE_REFERENCE_SIZE = 12;

struct CRYPTO_SERVICE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* CRYPTO_PKCS7_REQUEST)(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* SignedData,
                                                 UINT64 SignedDataSize, const UINT8* Reference,
                                                 UINT64 ReferenceSize, VOID** Data, UINT64* DataSize,
                                                 UINT8 Operation, UINT32 Flags);

typedef EFI_STATUS(EFIAPI* CRYPTO_HASH_REGIONS)(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* Algorithm,
                                                UINT64 Count, const UINT8* const* Starts,
                                                const UINT64* Lengths, UINT8* Output);

struct CRYPTO_SERVICE_PROTOCOL {
  VOID* Reserved;
  CRYPTO_PKCS7_REQUEST Pkcs7Request;
  CRYPTO_HASH_REGIONS HashRegions;
};
static_assert(sizeof(CRYPTO_SERVICE_PROTOCOL) == 24);
