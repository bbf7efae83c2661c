// SPDX-License-Identifier: MIT
// The platform's ROM layout: where it is found (configuration table, GUID HOB or the layout
// file in the driver's own firmware volume), the module copy of its areas, and the look-up of an
// area by name.
#pragma once

#include "../include/bytes.hpp"
#include "../include/rom_layout_records.hpp"

// The module copy of the layout's areas, AreaRecordSize bytes each, back to back.
struct RomAreaTableRecord {
  UINT8* Areas;    // null when no layout was found
  UINT8* AreaEnd;  // just past the last record
  UINT32 AreaRecordSize;
  VOID* BuiltLayout;  // the record built from the layout file, kept for the life of the driver
};

extern constinit RomAreaTableRecord RomAreaTable;

void ResetRomLayoutState();

void LoadRomLayout();
EFI_STATUS ReadRomLayoutFile(VOID** layout);
const RomArea* FindRomArea(const EFI_GUID* name);
// The area records in array order: the first when `after` is null; null past the last whole record.
const RomArea* NextRomArea(const RomArea* after);

// Whether a RomLayout record of `size` bytes (its HobLength) keeps to the data model's limits,
// giving its number of entries and stride when it does.
bool CheckRomLayout(const VOID* layout, UINT64 size, UINT32* entryCount, UINT32* entryStride);

// The fields of an area record, read byte-wise: a record size other than 40 leaves records unaligned.
inline UINT64 RomAreaBase(const RomArea* area) { return ReadU64(BytesAt(area, offsetof(RomArea, AreaBase))); }
inline UINT32 RomAreaLength(const RomArea* area) { return ReadU32(BytesAt(area, offsetof(RomArea, AreaLength))); }
inline UINT32 RomAreaAttributes(const RomArea* area) {
  return ReadU32(BytesAt(area, offsetof(RomArea, AreaAttributes)));
}
