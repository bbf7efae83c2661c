// SPDX-License-Identifier: MIT
// The Secure Boot verification handler: the policy of the image's origin, then every Authenticode
// signature of its certificate table against "dbx" and "db", then its own SHA-256, SHA-384 and
// SHA-512 digests; failures are recorded in the execution information and turned into the verdict.
#pragma once

#include "../include/device_path_node.hpp"

// Where in "db" the entry that verified the last image verified by certificate lies.
inline constexpr EFI_GUID VERIFIED_ENTRY_TABLE_GUID = {0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};

struct VerifiedEntryTableRecord {
  UINT32 Offset;
  UINT32 Size;
};
static_assert(sizeof(VerifiedEntryTableRecord) == 8);

// Where in "dbx" the entry that forbade the last image refused lies, in the same record: the first
// entry that matched one of its signatures or digests. Each request examined replaces the record; one
// refused without a matching entry (or not refused) leaves it {0, 0}.
inline constexpr EFI_GUID FORBIDDING_ENTRY_TABLE_GUID = {0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD8}};

EFI_STATUS VerifyImageHandler(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file, VOID* fileBuffer,
                              UINT64 fileSize, bool bootPolicy);
