// SPDX-License-Identifier: MIT
// EFI_IMAGE_EXECUTION_INFO_TABLE records (UEFI Specification, image execution information) and
// the EFI_VARIABLE_AUTHENTICATION_2 header of an authenticated variable write.
#pragma once

#include "uefi_types.hpp"

inline constexpr UINT32 EFI_IMAGE_EXECUTION_AUTH_UNTESTED = 0;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED = 1;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED = 2;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND = 3;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND = 4;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_INITIALIZED = 8;

// The table is NumberOfImages (u64) followed by the entries back to back, with no alignment, so
// every field is read and written at these byte offsets.
inline constexpr UINT64 EXECUTION_INFO_TABLE_HEADER_SIZE = 8;
inline constexpr UINT64 EXECUTION_INFO_ACTION_OFFSET = 0;
inline constexpr UINT64 EXECUTION_INFO_INFO_SIZE_OFFSET = 4;
inline constexpr UINT64 EXECUTION_INFO_NAME_OFFSET = 8;

inline constexpr UINT16 WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
inline constexpr UINT16 WIN_CERT_REVISION_2_0 = 0x0200;

struct WIN_CERTIFICATE {
  UINT32 dwLength;
  UINT16 wRevision;
  UINT16 wCertificateType;
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);

struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
  // CertData follows
};
static_assert(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);
static_assert(sizeof(WIN_CERTIFICATE_UEFI_GUID) == 24);

struct EFI_VARIABLE_AUTHENTICATION_2 {
  EFI_TIME TimeStamp;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) == 16);
static_assert(sizeof(EFI_VARIABLE_AUTHENTICATION_2) == 40);
