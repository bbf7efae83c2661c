// SPDX-License-Identifier: MIT
// The shared firmware services: thin, checked wrappers over the boot services.
#include "firmware_services.hpp"

#include "../include/bytes.hpp"
#include "../include/guids.hpp"

// Null in HobList, StatusCode or Pcd means not found yet; the functions below fill each on first
// use and keep it until the reset.
constinit FirmwareContextRecord FirmwareContext = {};

void ResetFirmwareContext() { FirmwareContext = {}; }

// Has to run before the other functions here, which reach the firmware through these pointers. The
// system table is dereferenced unchecked and must not be null.
void KeepSystemTables(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  FirmwareContext.ImageHandle = imageHandle;
  FirmwareContext.SystemTable = systemTable;
  FirmwareContext.BootServices = systemTable->BootServices;
  FirmwareContext.RuntimeServices = systemTable->RuntimeServices;
}

namespace {

// Turns a failed status into null, so callers of the pool functions have one thing to test.
VOID* AllocateTyped(EFI_MEMORY_TYPE type, UINT64 size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(FirmwareContext.BootServices->AllocatePool(type, size, &buffer))) return nullptr;
  return buffer;
}

}  // namespace

VOID* AllocateBootPool(UINT64 size) { return AllocateTyped(EfiBootServicesData, size); }

VOID* AllocateRuntimePool(UINT64 size) { return AllocateTyped(EfiRuntimeServicesData, size); }

VOID* AllocateZeroedPool(UINT64 size) {
  VOID* buffer = AllocateBootPool(size);
  if (buffer != nullptr) ZeroBytes(buffer, size);
  return buffer;
}

VOID* AllocateCopyPool(EFI_MEMORY_TYPE type, UINT64 size, const VOID* source) {
  VOID* buffer = AllocateTyped(type, size);
  if (buffer != nullptr) CopyBytes(buffer, source, size);
  return buffer;
}

// Allocates a new zeroed block, copies the smaller of the two sizes and frees the old block.
// Growing from 16 to 32 bytes copies 16 and leaves the last 16 zero. The caller must use the
// returned pointer from then on.
VOID* ReallocatePool(UINT64 oldSize, UINT64 newSize, VOID* oldBuffer) {
  VOID* buffer = AllocateZeroedPool(newSize);
  // The old block is neither freed nor changed on failure, so the caller still owns it; the
  // deferred image queue relies on this to keep its rows.
  if (buffer == nullptr) return nullptr;
  if (oldBuffer != nullptr) {
    CopyBytes(buffer, oldBuffer, oldSize < newSize ? oldSize : newSize);
    FreePool(oldBuffer);
  }
  return buffer;
}

void FreePool(VOID* buffer) { FirmwareContext.BootServices->FreePool(buffer); }

EFI_STATUS FindConfigurationTable(const EFI_GUID& guid, VOID** table) {
  const EFI_SYSTEM_TABLE* system = FirmwareContext.SystemTable;
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
    if (CompareGuid(system->ConfigurationTable[i].VendorGuid, guid)) {
      *table = system->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  *table = nullptr;
  return EFI_NOT_FOUND;
}

// A failed search leaves the cached pointer null, so the next call searches again.
const EFI_HOB_GENERIC_HEADER* GetHobList() {
  if (FirmwareContext.HobList == nullptr) {
    VOID* list = nullptr;
    FindConfigurationTable(EFI_HOB_LIST_GUID, &list);
    FirmwareContext.HobList = static_cast<const EFI_HOB_GENERIC_HEADER*>(list);
  }
  return FirmwareContext.HobList;
}

// Starts at the head of the list for a null argument, otherwise at the HOB following the given
// one: after a HOB of length 24 it continues 24 bytes on. Fields are read as bytes because an odd
// length leaves the next HOB unaligned.
const UINT8* FindNextHob(const UINT8* after, UINT16 type, UINT16 minLength) {
  const UINT8* hob = after == nullptr ? reinterpret_cast<const UINT8*>(GetHobList())
                                      : after + ReadU16(after + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
  while (hob != nullptr) {
    const UINT16 hobType = ReadU16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    const UINT16 length = ReadU16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    // A length below the header size also ends the walk; a length of zero would otherwise keep it
    // on the same HOB for ever.
    if (hobType == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    // A HOB too short for its type's fields is passed over rather than read past its end.
    if (hobType == type && length >= minLength) return hob;
    hob += length;
  }
  return nullptr;
}

const EFI_HOB_GENERIC_HEADER* FindGuidHob(const EFI_GUID& name) {
  // The minimum length ensures that the whole name lies inside the HOB before it is copied out.
  for (const UINT8* hob = FindNextHob(nullptr, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE)); hob != nullptr;
       hob = FindNextHob(hob, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE))) {
    EFI_GUID hobName;
    CopyBytes(&hobName, hob + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof hobName);
    if (CompareGuid(hobName, name)) return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
  }
  return nullptr;
}

EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID& protocol, EFI_EVENT_NOTIFY function, VOID** registration) {
  EFI_BOOT_SERVICES* boot = FirmwareContext.BootServices;
  EFI_EVENT event = nullptr;
  boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, function, nullptr, &event);
  // Registered before the signal, so an instance installed between the two steps is not missed.
  // The function can therefore run with no instance present and must cope with that, as
  // OnDxeSmmReadyToLock does by returning when its lookup fails.
  boot->RegisterProtocolNotify(&protocol, event, registration);
  // Signalled once so that the function collects the instances already installed.
  boot->SignalEvent(event);
  return event;
}

EFI_STATUS ReportIllegalSoftwareState() {
  if (FirmwareContext.StatusCode == nullptr) {
    EFI_BOOT_SERVICES* boot = FirmwareContext.BootServices;
    if (boot == nullptr || boot->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
    VOID* protocol = nullptr;
    if (EFI_ERROR(boot->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &protocol))) {
      return EFI_UNSUPPORTED;
    }
    auto* found = static_cast<EFI_STATUS_CODE_PROTOCOL*>(protocol);
    // Without its one function the protocol cannot report: it is passed over, not called.
    if (found == nullptr || found->ReportStatusCode == nullptr) return EFI_UNSUPPORTED;
    FirmwareContext.StatusCode = found;
  }
  return FirmwareContext.StatusCode->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED,
                                                      EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE,
                                                      0, &DriverCallerId, nullptr);
}

// Returns null while the protocol is not installed; only a successful lookup is kept, so a later
// call can still find it.
PCD_PROTOCOL* GetPcdProtocol() {
  if (FirmwareContext.Pcd == nullptr) {
    VOID* protocol = nullptr;
    if (!EFI_ERROR(FirmwareContext.BootServices->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &protocol))) {
      FirmwareContext.Pcd = static_cast<PCD_PROTOCOL*>(protocol);
    }
  }
  return FirmwareContext.Pcd;
}

EFI_HANDLE GetOwnDeviceHandle() {
  VOID* protocol = nullptr;
  if (EFI_ERROR(FirmwareContext.BootServices->HandleProtocol(FirmwareContext.ImageHandle,
                                                             &EFI_LOADED_IMAGE_PROTOCOL_GUID, &protocol)) ||
      protocol == nullptr) {
    return nullptr;
  }
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(protocol)->DeviceHandle;
}
