// SPDX-License-Identifier: MIT
// The firmware volume records and protocols of the PI Specification (volume 3) that the driver
// reaches: the volume header in memory, EFI_FIRMWARE_VOLUME2_PROTOCOL and the block protocol.
#pragma once

#include "uefi_tables.hpp"

using EFI_SECTION_TYPE = UINT8;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

// The header at the start of a volume. Only FvLength is read; the rest gives it its place.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;  // "_FVH"
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_UNUSED_SERVICE GetVolumeAttributes;
  EFI_UNUSED_SERVICE SetVolumeAttributes;
  EFI_UNUSED_SERVICE ReadFile;
  // With *Buffer null the volume allocates the buffer from pool; the caller frees it.
  EFI_STATUS(EFIAPI* ReadSection)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType,
   UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize, UINT32* AuthenticationStatus);
  EFI_UNUSED_SERVICE WriteFile;
  EFI_UNUSED_SERVICE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_UNUSED_SERVICE GetInfo;
  EFI_UNUSED_SERVICE SetInfo;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);

// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, which shares its GUID with the first version.
struct EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL {
  EFI_UNUSED_SERVICE GetAttributes;
  EFI_UNUSED_SERVICE SetAttributes;
  EFI_STATUS(EFIAPI* GetPhysicalAddress)(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address);
  EFI_UNUSED_SERVICE GetBlockSize;
  EFI_UNUSED_SERVICE Read;
  EFI_UNUSED_SERVICE Write;
  EFI_UNUSED_SERVICE EraseBlocks;
  // The volume this one was extracted from, or null for a volume of its own.
  EFI_HANDLE ParentHandle;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, GetPhysicalAddress) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL) == 64);
