// SPDX-License-Identifier: MIT
// Judging firmware volumes against the ROM areas: a volume with a parent (its block protocol's
// ParentHandle, or the volume a HOB says it was extracted from) by its parent, unless its own
// last node places it in an untrusted area; one without by the nodes of its own device path.
#include "trusted_volumes.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"
#include "../include/firmware_volume.hpp"
#include "../include/guids.hpp"
#include "../machine.hpp"
#include "../text/device_path.hpp"
#include "rom_layout.hpp"

constinit TrustedVolumeListRecord TrustedVolumeList = {};
constinit VolumeTrackingRecord VolumeTracking = {};

void ResetTrustedVolumeState() {
  TrustedVolumeList = {};
  VolumeTracking = {};
}

namespace {

// A firmware volume node holds its FvName at byte 4; a memory-mapped node its StartingAddress at byte 8.
constexpr UINT16 FV_NODE_NAME_OFFSET = 4;
constexpr UINT16 FV_NODE_SIZE = FV_NODE_NAME_OFFSET + sizeof(EFI_GUID);
constexpr UINT16 MEMMAP_NODE_START_OFFSET = 8;
constexpr UINT16 MEMMAP_NODE_MIN_SIZE = MEMMAP_NODE_START_OFFSET + sizeof(UINT64);

// The FvName of a firmware volume node, when the node is one and is long enough to hold it.
bool FirmwareVolumeNodeName(const EFI_DEVICE_PATH_PROTOCOL* node, EFI_GUID* name) {
  if (!IsDevicePathNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) || DevicePathNodeLength(node) < FV_NODE_SIZE) {
    return false;
  }
  CopyBytes(name, BytesAt(node, FV_NODE_NAME_OFFSET), sizeof *name);
  return true;
}

// Whether the area holds the `size` bytes from `start` (0: whether it holds `start`). Areas are
// half-open, [base, base + length): the end address is the first byte of whatever follows. An
// area whose end does not fit in 64 bits is a broken record and holds nothing.
bool AreaHolds(const RomArea* area, UINT64 start, UINT64 size) {
  const UINT64 base = RomAreaBase(area);
  const UINT64 length = RomAreaLength(area);
  if (length > ~0ULL - base || start < base) return false;
  const UINT64 offset = start - base;
  return offset < length && size <= length - offset;
}

bool IsTrustedArea(const RomArea* area) {
  return area != nullptr && (RomAreaAttributes(area) & ROM_AREA_TRUSTED) != 0;
}

// The first area, in array order, holding `address`.
const RomArea* FindRomAreaHolding(UINT64 address) {
  for (const RomArea* area = NextRomArea(nullptr); area != nullptr; area = NextRomArea(area)) {
    if (AreaHolds(area, address, 0)) return area;
  }
  return nullptr;
}

// The FvLength of the volume header in memory at `address`; false when it cannot be read.
bool ReadVolumeLength(UINT64 address, UINT64* length) {
  constexpr UINT64 FIELD = offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength);
  if (address > ~0ULL - FIELD) return false;
  return ReadPhysicalMemory(address + FIELD, length, sizeof *length);
}

// Where a node of the volume's own path places it: the area the node names or whose range holds
// its start, and the address the volume starts at. A memory-mapped node gives that address
// itself; a firmware volume node only names an area, so the volume's start is `address` (null
// when the volume could not say where it lies).
struct NodePlace {
  const RomArea* Area;
  bool Located;
  UINT64 Start;
};

NodePlace PlaceOfNode(const EFI_DEVICE_PATH_PROTOCOL* node, const UINT64* address) {
  EFI_GUID name;
  if (FirmwareVolumeNodeName(node, &name)) {
    return {FindRomArea(&name), address != nullptr, address != nullptr ? *address : 0};
  }
  if (IsDevicePathNode(node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) &&
      DevicePathNodeLength(node) >= MEMMAP_NODE_MIN_SIZE) {
    const UINT64 start = ReadU64(BytesAt(node, MEMMAP_NODE_START_OFFSET));
    return {FindRomAreaHolding(start), true, start};
  }
  return {nullptr, false, 0};
}

// Whether a node places the whole volume, by the FvLength of its header, inside a trusted area.
// A volume whose header cannot be read has no length, so no address makes it trusted.
bool NodeInTrustedArea(const EFI_DEVICE_PATH_PROTOCOL* node, const UINT64* address) {
  const NodePlace place = PlaceOfNode(node, address);
  UINT64 length = 0;
  return place.Located && IsTrustedArea(place.Area) && ReadVolumeLength(place.Start, &length) &&
         AreaHolds(place.Area, place.Start, length);
}

const EFI_DEVICE_PATH_PROTOCOL* HandleDevicePath(EFI_HANDLE handle) {
  VOID* path = nullptr;
  if (EFI_ERROR(FirmwareContext.BootServices->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))) {
    return nullptr;
  }
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path);
}

// A volume without a parent: trusted when a node of its own path places it in a trusted area.
bool JudgeByOwnPath(EFI_HANDLE handle, const UINT64* address) {
  for (const EFI_DEVICE_PATH_PROTOCOL* node = HandleDevicePath(handle);
       node != nullptr && node->Type != END_DEVICE_PATH_TYPE; node = NextDevicePathNode(node)) {
    if (NodeInTrustedArea(node, address)) return true;
  }
  return false;
}

// The last node of a volume's path before its first end node; null for a path without one.
const EFI_DEVICE_PATH_PROTOCOL* LastVolumeNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; node != nullptr && node->Type != END_DEVICE_PATH_TYPE;
       node = NextDevicePathNode(node)) {
    last = node;
  }
  return last;
}

// Whether the last node of the volume's own path places it in an area without the trusted
// attribute. Naming such an area is enough: a claim that can only take trust away needs no proof.
bool LastNodeInUntrustedArea(EFI_HANDLE handle, const UINT64* address) {
  const EFI_DEVICE_PATH_PROTOCOL* last = LastVolumeNode(HandleDevicePath(handle));
  if (last == nullptr) return false;
  const RomArea* area = PlaceOfNode(last, address).Area;
  return area != nullptr && !IsTrustedArea(area);
}

EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* VolumeBlockProtocol(EFI_HANDLE handle) {
  VOID* protocol = nullptr;
  if (EFI_ERROR(
          FirmwareContext.BootServices->HandleProtocol(handle, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &protocol))) {
    return nullptr;
  }
  return static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL*>(protocol);
}

bool IsTrustedVolumeAt(EFI_HANDLE handle, UINT32 depth);

// The volume that a HOB of `type` says this one was extracted from: the first HOB in list order
// that lies at (base, length) and names an installed volume. Null when there is none.
EFI_HANDLE FindExtractionSource(UINT16 type, UINT64 base, UINT64 length) {
  const bool fv3 = type == EFI_HOB_TYPE_FV3;
  const UINT16 minLength = fv3 ? sizeof(EFI_HOB_FIRMWARE_VOLUME3) : sizeof(EFI_HOB_FIRMWARE_VOLUME2);
  for (const UINT8* hob = FindNextHob(nullptr, type, minLength); hob != nullptr;
       hob = FindNextHob(hob, type, minLength)) {
    // BaseAddress, Length and FvName lie at the same offsets in both forms; only FV3 says
    // whether the volume was extracted.
    if (ReadU64(hob + offsetof(EFI_HOB_FIRMWARE_VOLUME2, BaseAddress)) != base ||
        ReadU64(hob + offsetof(EFI_HOB_FIRMWARE_VOLUME2, Length)) != length ||
        (fv3 && hob[offsetof(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv)] == 0)) {
      continue;
    }
    EFI_GUID name;
    const UINT64 nameOffset = fv3 ? offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName) : offsetof(EFI_HOB_FIRMWARE_VOLUME2, FvName);
    CopyBytes(&name, hob + nameOffset, sizeof name);
    const EFI_HANDLE named = FindVolumeByName(name);
    if (named != nullptr) return named;
  }
  return nullptr;
}

// The parent of a volume: its block protocol's ParentHandle, else the volume its FV3 HOB, then
// its FV2 HOB, says it was extracted from. Null for a volume without one.
EFI_HANDLE FindParentVolume(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* block, const UINT64* address) {
  if (block != nullptr && block->ParentHandle != nullptr) return block->ParentHandle;
  UINT64 length = 0;
  if (address == nullptr || !ReadVolumeLength(*address, &length)) return nullptr;
  const EFI_HANDLE source = FindExtractionSource(EFI_HOB_TYPE_FV3, *address, length);
  return source != nullptr ? source : FindExtractionSource(EFI_HOB_TYPE_FV2, *address, length);
}

// A volume that has a parent is judged by its parent: what its own path names as trusted (an
// area's GUID is no secret) says nothing about where its bytes came from. But a volume whose own
// last node places it in an untrusted area is untrusted, and its parent is not asked.
bool JudgeUnlistedVolume(EFI_HANDLE handle, UINT32 depth) {
  if (depth > TRUSTED_VOLUME_MAX_PARENTS) return false;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* block = VolumeBlockProtocol(handle);
  // A block protocol that cannot say where its volume lies leaves it untrusted.
  if (block != nullptr && block->GetPhysicalAddress == nullptr) return false;
  UINT64 address = 0;
  const bool located = block != nullptr && !EFI_ERROR(block->GetPhysicalAddress(block, &address));
  const EFI_HANDLE parent = FindParentVolume(block, located ? &address : nullptr);
  if (parent != nullptr) {
    return !LastNodeInUntrustedArea(handle, located ? &address : nullptr) && IsTrustedVolumeAt(parent, depth + 1);
  }
  return JudgeByOwnPath(handle, located ? &address : nullptr);
}

bool IsTrustedVolumeAt(EFI_HANDLE handle, UINT32 depth) {
  return IsListedTrustedVolume(handle) || JudgeUnlistedVolume(handle, depth);
}

// Room for one more handle; false when the list cannot grow.
bool MakeRoomInTrustedVolumeList() {
  if (TrustedVolumeList.Count < TrustedVolumeList.Capacity) return true;
  const UINT64 capacity = TrustedVolumeList.Capacity + TRUSTED_VOLUME_LIST_GROWTH;
  VOID* grown = ReallocatePool(TrustedVolumeList.Count * sizeof(EFI_HANDLE), capacity * sizeof(EFI_HANDLE),
                               TrustedVolumeList.Handles);
  if (grown == nullptr) return false;
  TrustedVolumeList.Handles = static_cast<EFI_HANDLE*>(grown);
  TrustedVolumeList.Capacity = capacity;
  return true;
}

// Lists the volume when it is trusted and not listed yet: a volume seen both among those
// already installed and through the notification is listed once.
void JudgeVolume(EFI_HANDLE handle) {
  if (IsListedTrustedVolume(handle) || !JudgeUnlistedVolume(handle, 0)) return;
  if (MakeRoomInTrustedVolumeList()) TrustedVolumeList.Handles[TrustedVolumeList.Count++] = handle;
}

// The volumes installed before tracking was armed. A protocol notification hands out only
// handles installed after its registration, so without this walk the driver's own volume, and
// every other volume the DXE core published first, would never be judged.
void JudgeInstalledVolumes() {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(FirmwareContext.BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                                 nullptr, &count, &handles))) {
    return;
  }
  for (UINTN i = 0; i < count; ++i) JudgeVolume(handles[i]);
  if (handles != nullptr) FreePool(handles);
}

}  // namespace

bool IsListedTrustedVolume(EFI_HANDLE handle) {
  for (UINT64 i = 0; i < TrustedVolumeList.Count; ++i) {
    if (TrustedVolumeList.Handles[i] == handle) return true;
  }
  return false;
}

bool IsTrustedVolume(EFI_HANDLE handle) { return IsTrustedVolumeAt(handle, 0); }

EFI_HANDLE FindVolumeByName(const EFI_GUID& name) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(FirmwareContext.BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                                 nullptr, &count, &handles))) {
    return nullptr;
  }
  EFI_HANDLE answer = nullptr;
  for (UINTN i = 0; i < count && answer == nullptr; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* last = LastVolumeNode(HandleDevicePath(handles[i]));
    EFI_GUID lastName;
    if (last != nullptr && FirmwareVolumeNodeName(last, &lastName) && CompareGuid(lastName, name)) answer = handles[i];
  }
  if (handles != nullptr) FreePool(handles);
  return answer;
}

EFI_STATUS ArmVolumeTracking() {
  if (VolumeTracking.FirmwareVolumeEvent != nullptr) return EFI_SUCCESS;
  FirmwareContext.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                                              &EFI_EVENT_GROUP_READY_TO_BOOT, &VolumeTracking.ReadyToBootEvent);
  JudgeInstalledVolumes();
  VolumeTracking.FirmwareVolumeEvent = CreateProtocolNotifyEvent(
      EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, OnFirmwareVolumeInstalled, &VolumeTracking.FirmwareVolumeRegistration);
  return EFI_SUCCESS;
}

VOID EFIAPI OnFirmwareVolumeInstalled(EFI_EVENT /*Event*/, VOID* /*Context*/) {
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof handle;
    if (EFI_ERROR(FirmwareContext.BootServices->LocateHandle(
            ByRegisterNotify, nullptr, VolumeTracking.FirmwareVolumeRegistration, &size, &handle))) {
      return;
    }
    JudgeVolume(handle);
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* /*Context*/) {
  EFI_BOOT_SERVICES* boot = FirmwareContext.BootServices;
  if (VolumeTracking.FirmwareVolumeEvent != nullptr) boot->CloseEvent(VolumeTracking.FirmwareVolumeEvent);
  boot->CloseEvent(Event);
}
