// SPDX-License-Identifier: MIT
// Finding the ROM layout and keeping a module copy of its areas. Every record comes from
// platform firmware outside the driver, so one that breaks the layout's limits is refused whole.
#include "rom_layout.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/firmware_volume.hpp"
#include "../include/guids.hpp"

constinit RomAreaTableRecord RomAreaTable = {};

void ResetRomLayoutState() { RomAreaTable = {}; }

namespace {

constexpr UINT64 LAYOUT_HEADER_SIZE = sizeof(RomLayoutHeader);
constexpr UINT32 AREA_RECORD_MIN = sizeof(RomArea);

UINT16 LayoutHobLength(const VOID* layout) {
  return ReadU16(BytesAt(layout, offsetof(EFI_HOB_GENERIC_HEADER, HobLength)));
}

// One read of the layout section from the volume on `handle`; the volume allocates the data.
EFI_STATUS ReadLayoutSection(EFI_HANDLE handle, VOID** data, UINTN* size) {
  if (handle == nullptr) return EFI_NOT_FOUND;
  VOID* protocol = nullptr;
  if (EFI_ERROR(FirmwareContext.BootServices->HandleProtocol(handle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &protocol)) ||
      protocol == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto* volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(protocol);
  // A volume protocol without ReadSection gives no layout.
  if (volume->ReadSection == nullptr) return EFI_NOT_FOUND;
  *data = nullptr;
  *size = 0;
  UINT32 authentication = 0;
  const EFI_STATUS status = volume->ReadSection(volume, &RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, data,
                                                size, &authentication);
  if (EFI_ERROR(status)) return status;
  // A volume that claims success without data has given nothing to read.
  if (*data == nullptr) return EFI_NOT_FOUND;
  return status;
}

}  // namespace

bool CheckRomLayout(const VOID* layout, UINT64 size, UINT32* entryCount, UINT32* entryStride) {
  if (size < LAYOUT_HEADER_SIZE) return false;
  const UINT32 recordSize = ReadU32(BytesAt(layout, offsetof(RomLayoutHeader, AreaRecordSize)));
  const UINT32 stride = static_cast<UINT32>(ReadU64(BytesAt(layout, offsetof(RomLayoutHeader, EntryStride))));
  if (recordSize < AREA_RECORD_MIN) return false;
  // Each entry holds 8 bytes of its own and one area record; a stride of 0 would never advance.
  if (stride < static_cast<UINT64>(recordSize) + ROM_LAYOUT_ENTRY_AREA_OFFSET) return false;
  const UINT64 entriesSize = size - LAYOUT_HEADER_SIZE;
  if (entriesSize % stride != 0) return false;
  *entryCount = static_cast<UINT32>(entriesSize / stride);
  *entryStride = stride;
  return true;
}

EFI_STATUS ReadRomLayoutFile(VOID** layout) {
  VOID* data = nullptr;
  UINTN size = 0;
  // Only the driver's own volume: the layout decides which volumes are trusted, so it cannot come
  // from a volume that it would itself judge.
  if (EFI_ERROR(ReadLayoutSection(GetOwnDeviceHandle(), &data, &size))) return EFI_NOT_FOUND;
  if (!RangeWithin(0, ROM_LAYOUT_FILE_AREAS_OFFSET, size) ||
      ReadU32(BytesAt(data, ROM_LAYOUT_FILE_SIGNATURE_OFFSET)) != ROM_LAYOUT_FILE_SIGNATURE) {
    FreePool(data);
    return EFI_NOT_FOUND;
  }
  const UINT32 layoutInfo = ReadU32(BytesAt(data, ROM_LAYOUT_FILE_LAYOUT_INFO_OFFSET));
  const UINT32 recordSize = ReadU32(BytesAt(data, ROM_LAYOUT_FILE_AREA_RECORD_SIZE_OFFSET));
  const UINT32 areaCount = ReadU32(BytesAt(data, ROM_LAYOUT_FILE_AREA_COUNT_OFFSET));
  // A built entry holds exactly one 40-byte area, and the built HobLength must fit in 16 bits;
  // the areas named must lie inside the section read.
  if (recordSize != AREA_RECORD_MIN || areaCount > ROM_LAYOUT_MAX_FILE_AREAS ||
      !RangeWithin(ROM_LAYOUT_FILE_AREAS_OFFSET, static_cast<UINT64>(areaCount) * recordSize, size)) {
    FreePool(data);
    return EFI_NOT_FOUND;
  }
  const UINT64 builtSize = LAYOUT_HEADER_SIZE + static_cast<UINT64>(ROM_LAYOUT_BUILT_STRIDE) * areaCount;
  auto* built = static_cast<UINT8*>(AllocateBootPool(builtSize));
  if (built == nullptr) {
    FreePool(data);
    return EFI_OUT_OF_RESOURCES;
  }
  RomLayoutHeader header = {};
  header.Hob.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  header.Hob.Header.HobLength = static_cast<UINT16>(builtSize);
  header.Hob.Name = RomLayoutGuid;
  header.LayoutInfo = layoutInfo;
  header.AreaRecordSize = recordSize;
  header.EntryStride = ROM_LAYOUT_BUILT_STRIDE;
  CopyBytes(built, &header, sizeof header);
  for (UINT32 i = 0; i < areaCount; ++i) {
    const UINT32 entryOffset = static_cast<UINT32>(LAYOUT_HEADER_SIZE) + ROM_LAYOUT_BUILT_STRIDE * i;
    UINT8* entry = built + entryOffset;
    CopyBytes(entry, &entryOffset, sizeof entryOffset);
    ZeroBytes(entry + 4, 4);
    CopyBytes(entry + ROM_LAYOUT_ENTRY_AREA_OFFSET,
              BytesAt(data, ROM_LAYOUT_FILE_AREAS_OFFSET + static_cast<UINT64>(i) * recordSize), recordSize);
  }
  *layout = built;
  FreePool(data);
  return EFI_SUCCESS;
}

void LoadRomLayout() {
  VOID* layout = nullptr;
  bool publish = false;
  if (EFI_ERROR(FindConfigurationTable(RomLayoutGuid, &layout)) || layout == nullptr) {
    layout = const_cast<EFI_HOB_GENERIC_HEADER*>(FindGuidHob(RomLayoutGuid));
    publish = layout != nullptr;
  }
  if (layout == nullptr) {
    if (EFI_ERROR(ReadRomLayoutFile(&layout))) return;
    RomAreaTable.BuiltLayout = layout;
  }
  const UINT16 length = LayoutHobLength(layout);
  UINT32 count = 0;
  UINT32 stride = 0;
  if (!CheckRomLayout(layout, length, &count, &stride)) return;
  const UINT32 recordSize = ReadU32(BytesAt(layout, offsetof(RomLayoutHeader, AreaRecordSize)));
  // At most 0xFFFF / 48 entries of at most 0xFFFF bytes: the product fits in 32 bits.
  const UINT64 arraySize = static_cast<UINT64>(count) * recordSize;
  auto* areas = static_cast<UINT8*>(AllocateBootPool(arraySize));
  if (areas == nullptr) return;
  UINT8* next = areas;
  for (UINT64 offset = LAYOUT_HEADER_SIZE; offset < length; offset += stride) {
    CopyBytes(next, BytesAt(layout, offset + ROM_LAYOUT_ENTRY_AREA_OFFSET), recordSize);
    next += recordSize;
  }
  RomAreaTable.Areas = areas;
  RomAreaTable.AreaEnd = areas + arraySize;
  RomAreaTable.AreaRecordSize = recordSize;
  if (!publish) return;
  VOID* copy = AllocateCopyPool(EfiRuntimeServicesData, length, layout);
  if (copy != nullptr) FirmwareContext.BootServices->InstallConfigurationTable(&RomLayoutGuid, copy);
}

const RomArea* NextRomArea(const RomArea* after) {
  const UINT64 recordSize = RomAreaTable.AreaRecordSize;
  if (RomAreaTable.Areas == nullptr || recordSize == 0) return nullptr;
  const UINT8* area = after == nullptr ? RomAreaTable.Areas : reinterpret_cast<const UINT8*>(after) + recordSize;
  if (static_cast<UINT64>(RomAreaTable.AreaEnd - area) < recordSize) return nullptr;
  return reinterpret_cast<const RomArea*>(area);
}

const RomArea* FindRomArea(const EFI_GUID* name) {
  if (name == nullptr) return nullptr;
  for (const RomArea* area = NextRomArea(nullptr); area != nullptr; area = NextRomArea(area)) {
    EFI_GUID areaName;
    CopyBytes(&areaName, BytesAt(area, offsetof(RomArea, AreaName)), sizeof areaName);
    if (CompareGuid(areaName, *name)) return area;
  }
  return nullptr;
}
