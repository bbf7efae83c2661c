// SPDX-License-Identifier: MIT
// The firmware services every subsystem shares: the kept system tables, pool allocation,
// configuration-table and HOB lookup, protocol-notification events, the status-code report and
// cached protocol lookups.
#pragma once

#include "../include/pi_hob.hpp"
#include "../include/protocols.hpp"

struct FirmwareContextRecord {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  const EFI_HOB_GENERIC_HEADER* HobList;
  UINT32 TraceBase;  // trace hub channel window; 0 without the platform's trace HOB
  EFI_HANDLE SecurityHandle;
  EFI_STATUS_CODE_PROTOCOL* StatusCode;
  PCD_PROTOCOL* Pcd;
};

extern constinit FirmwareContextRecord FirmwareContext;

void ResetFirmwareContext();

void KeepSystemTables(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

VOID* AllocateBootPool(UINT64 size);
VOID* AllocateRuntimePool(UINT64 size);
VOID* AllocateZeroedPool(UINT64 size);
VOID* AllocateCopyPool(EFI_MEMORY_TYPE type, UINT64 size, const VOID* source);
VOID* ReallocatePool(UINT64 oldSize, UINT64 newSize, VOID* oldBuffer);
void FreePool(VOID* buffer);

EFI_STATUS FindConfigurationTable(const EFI_GUID& guid, VOID** table);
const EFI_HOB_GENERIC_HEADER* GetHobList();
const EFI_HOB_GENERIC_HEADER* FindGuidHob(const EFI_GUID& name);
// The next HOB of `type` at least `minLength` bytes long, after `after` (from the list's start
// when null). Null at the end of the list, or at a HOB shorter than its own header, which would
// never advance the walk.
const UINT8* FindNextHob(const UINT8* after, UINT16 type, UINT16 minLength);

EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID& protocol, EFI_EVENT_NOTIFY function, VOID** registration);

EFI_STATUS ReportIllegalSoftwareState();
PCD_PROTOCOL* GetPcdProtocol();
EFI_HANDLE GetOwnDeviceHandle();
