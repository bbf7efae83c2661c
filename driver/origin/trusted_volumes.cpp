// Judging firmware volumes against the ROM areas: by the nodes of the volume's own device path,
// else by its parent volume, else by the volume HOB that says which volume it was extracted from.
#include "trusted_volumes.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"
#include "../include/firmware_volume.hpp"
#include "../include/guids.hpp"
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

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType) {
  return node->Type == type && node->SubType == subType;
}

// The FvName of a firmware volume node, when the node is one and is long enough to hold it.
bool FirmwareVolumeNodeName(const EFI_DEVICE_PATH_PROTOCOL* node, EFI_GUID* name) {
  if (!IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) || DevicePathNodeLength(node) < FV_NODE_SIZE) return false;
  CopyBytes(name, BytesAt(node, FV_NODE_NAME_OFFSET), sizeof *name);
  return true;
}

// The first area, in array order, holding `address`; the end address counts as inside.
const RomArea* FindRomAreaHolding(UINT64 address) {
  if (RomAreaTable.Areas == nullptr || RomAreaTable.AreaRecordSize == 0) return nullptr;
  const UINT64 recordSize = RomAreaTable.AreaRecordSize;
  for (const UINT8* at = RomAreaTable.Areas; static_cast<UINT64>(RomAreaTable.AreaEnd - at) >= recordSize;
       at += recordSize) {
    const auto* area = reinterpret_cast<const RomArea*>(at);
    const UINT64 base = RomAreaBase(area);
    if (address >= base && address - base <= RomAreaLength(area)) return area;
  }
  return nullptr;
}

const RomArea* NodeArea(const EFI_DEVICE_PATH_PROTOCOL* node) {
  EFI_GUID name;
  if (FirmwareVolumeNodeName(node, &name)) return FindRomArea(&name);
  if (IsNode(node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) && DevicePathNodeLength(node) >= MEMMAP_NODE_MIN_SIZE) {
    return FindRomAreaHolding(ReadU64(BytesAt(node, MEMMAP_NODE_START_OFFSET)));
  }
  return nullptr;
}

enum class PathVerdict { Trusted, Untrusted, NoArea };

// Steps through the volume's own path: a node in a trusted area decides; a last node in an
// untrusted area decides against; otherwise the path says nothing.
PathVerdict JudgeVolumePath(const EFI_DEVICE_PATH_PROTOCOL* node) {
  bool lastHadArea = false;
  while (node != nullptr && node->Type != END_DEVICE_PATH_TYPE) {
    const RomArea* area = NodeArea(node);
    if (area != nullptr && (RomAreaAttributes(area) & ROM_AREA_TRUSTED) != 0) return PathVerdict::Trusted;
    lastHadArea = area != nullptr;
    node = NextDevicePathNode(node);
  }
  return lastHadArea ? PathVerdict::Untrusted : PathVerdict::NoArea;
}

const EFI_DEVICE_PATH_PROTOCOL* HandleDevicePath(EFI_HANDLE handle) {
  VOID* path = nullptr;
  if (EFI_ERROR(FirmwareContext.BootServices->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))) {
    return nullptr;
  }
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path);
}

bool IsTrustedVolumeAt(EFI_HANDLE handle, UINT32 depth);

// The volume a HOB of `type` describes as lying at (base, length), judged in its place;
// false when no such HOB names an installed volume.
bool JudgeByVolumeHob(UINT16 type, UINT64 base, UINT64 length, UINT32 depth, bool* decided) {
  const UINT8* hob = reinterpret_cast<const UINT8*>(GetHobList());
  while (hob != nullptr) {
    const UINT16 hobType = ReadU16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    const UINT16 hobLength = ReadU16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (hobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // A HOB shorter than its header would never advance the walk.
    if (hobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    bool matches = false;
    EFI_GUID name;
    if (type == EFI_HOB_TYPE_FV3 && hobType == type && hobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME3)) {
      matches = ReadU64(hob + offsetof(EFI_HOB_FIRMWARE_VOLUME3, BaseAddress)) == base &&
                ReadU64(hob + offsetof(EFI_HOB_FIRMWARE_VOLUME3, Length)) == length &&
                hob[offsetof(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv)] != 0;
      CopyBytes(&name, hob + offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName), sizeof name);
    } else if (type == EFI_HOB_TYPE_FV2 && hobType == type && hobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME2)) {
      matches = ReadU64(hob + offsetof(EFI_HOB_FIRMWARE_VOLUME2, BaseAddress)) == base &&
                ReadU64(hob + offsetof(EFI_HOB_FIRMWARE_VOLUME2, Length)) == length;
      CopyBytes(&name, hob + offsetof(EFI_HOB_FIRMWARE_VOLUME2, FvName), sizeof name);
    }
    if (matches) {
      const EFI_HANDLE named = FindVolumeByName(name);
      if (named != nullptr) {
        *decided = true;
        return IsTrustedVolumeAt(named, depth + 1);
      }
    }
    hob += hobLength;
  }
  *decided = false;
  return false;
}

bool IsTrustedVolumeAt(EFI_HANDLE handle, UINT32 depth) {
  if (IsListedTrustedVolume(handle)) return true;
  if (depth > TRUSTED_VOLUME_MAX_PARENTS) return false;
  const EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(handle);
  if (path == nullptr) return false;
  switch (JudgeVolumePath(path)) {
    case PathVerdict::Trusted:
      return true;
    case PathVerdict::Untrusted:
      return false;
    case PathVerdict::NoArea:
      break;
  }
  VOID* protocol = nullptr;
  if (EFI_ERROR(
          FirmwareContext.BootServices->HandleProtocol(handle, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &protocol)) ||
      protocol == nullptr) {
    return false;
  }
  auto* block = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL*>(protocol);
  if (block->ParentHandle != nullptr) return IsTrustedVolumeAt(block->ParentHandle, depth + 1);
  EFI_PHYSICAL_ADDRESS address = 0;
  if (EFI_ERROR(block->GetPhysicalAddress(block, &address))) return false;
  // The volume header in memory at that address gives the volume's length.
  const UINT64 length = ReadU64(reinterpret_cast<const UINT8*>(static_cast<UINTN>(address)) +
                                offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  bool decided = false;
  const bool trusted = JudgeByVolumeHob(EFI_HOB_TYPE_FV3, address, length, depth, &decided);
  if (decided) return trusted;
  return JudgeByVolumeHob(EFI_HOB_TYPE_FV2, address, length, depth, &decided);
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
  if (IsListedTrustedVolume(handle) || !IsTrustedVolume(handle)) return;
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
    const EFI_DEVICE_PATH_PROTOCOL* node = HandleDevicePath(handles[i]);
    if (node == nullptr || node->Type == END_DEVICE_PATH_TYPE) continue;
    const EFI_DEVICE_PATH_PROTOCOL* last = node;
    while (node != nullptr && node->Type != END_DEVICE_PATH_TYPE) {
      last = node;
      node = NextDevicePathNode(node);
    }
    EFI_GUID lastName;
    if (FirmwareVolumeNodeName(last, &lastName) && CompareGuid(lastName, name)) answer = handles[i];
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
