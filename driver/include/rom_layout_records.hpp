// SPDX-License-Identifier: MIT
// The platform's ROM layout as the driver reads it: the layout file's section data, the
// GUID-HOB-shaped record it is published in, and one ROM area. All little-endian, read at these
// offsets through bytes.hpp, since records come from outside and need not be aligned.
#pragma once

#include "pi_hob.hpp"

// The section data of the layout file.
inline constexpr UINT64 ROM_LAYOUT_FILE_SIGNATURE_OFFSET = 16;
inline constexpr UINT64 ROM_LAYOUT_FILE_LAYOUT_INFO_OFFSET = 20;
inline constexpr UINT64 ROM_LAYOUT_FILE_AREA_RECORD_SIZE_OFFSET = 24;
inline constexpr UINT64 ROM_LAYOUT_FILE_AREA_COUNT_OFFSET = 28;
inline constexpr UINT64 ROM_LAYOUT_FILE_AREAS_OFFSET = 32;
inline constexpr UINT32 ROM_LAYOUT_FILE_SIGNATURE = 0x4C4D4F52;  // "ROML"

// The record: a GUID-extension HOB named RomLayoutGuid whose data is LayoutInfo, AreaRecordSize,
// EntryStride and then the entries.
struct RomLayoutHeader {
  EFI_HOB_GUID_TYPE Hob;
  UINT32 LayoutInfo;
  UINT32 AreaRecordSize;
  UINT64 EntryStride;  // only the low 32 bits are used
};
static_assert(offsetof(RomLayoutHeader, LayoutInfo) == 24);
static_assert(offsetof(RomLayoutHeader, AreaRecordSize) == 28);
static_assert(offsetof(RomLayoutHeader, EntryStride) == 32);
static_assert(sizeof(RomLayoutHeader) == 40);

// An entry: its offset from the start of the record, 4 bytes of 0, then one area record.
inline constexpr UINT64 ROM_LAYOUT_ENTRY_AREA_OFFSET = 8;

struct RomArea {
  EFI_GUID AreaName;
  UINT64 AreaBase;
  UINT32 Unread24;
  UINT32 AreaLength;
  UINT32 Unread32;
  UINT32 AreaAttributes;
};
static_assert(offsetof(RomArea, AreaBase) == 16);
static_assert(offsetof(RomArea, AreaLength) == 28);
static_assert(offsetof(RomArea, AreaAttributes) == 36);
static_assert(sizeof(RomArea) == 40);

// The area's firmware volumes are trusted.
inline constexpr UINT32 ROM_AREA_TRUSTED = 0x200;

// The entries the driver builds from the layout file: 8 bytes of header and one 40-byte area.
inline constexpr UINT32 ROM_LAYOUT_BUILT_STRIDE = 48;
// A built record's HobLength, 40 + 48 per area, must fit in 16 bits.
inline constexpr UINT32 ROM_LAYOUT_MAX_FILE_AREAS = (0xFFFF - sizeof(RomLayoutHeader)) / ROM_LAYOUT_BUILT_STRIDE;
static_assert(ROM_LAYOUT_MAX_FILE_AREAS == 1364);
