// SPDX-License-Identifier: MIT
// Which firmware volumes count as trusted: those that lie in a trusted ROM area, judged as each
// volume is installed, until the ready-to-boot event freezes the list.
#pragma once

#include "../include/uefi_tables.hpp"

struct TrustedVolumeListRecord {
  EFI_HANDLE* Handles;  // EfiBootServicesData pool; null while empty
  UINT64 Count;
  UINT64 Capacity;
};

struct VolumeTrackingRecord {
  EFI_EVENT FirmwareVolumeEvent;  // null until ArmVolumeTracking
  VOID* FirmwareVolumeRegistration;
  EFI_EVENT ReadyToBootEvent;
};

inline constexpr UINT64 TRUSTED_VOLUME_LIST_GROWTH = 10;
// Parents followed through ParentHandle and volume HOBs together; a deeper or looping chain is
// not trusted.
inline constexpr UINT32 TRUSTED_VOLUME_MAX_PARENTS = 16;

extern constinit TrustedVolumeListRecord TrustedVolumeList;
extern constinit VolumeTrackingRecord VolumeTracking;

void ResetTrustedVolumeState();

bool IsTrustedVolume(EFI_HANDLE handle);
bool IsListedTrustedVolume(EFI_HANDLE handle);
EFI_HANDLE FindVolumeByName(const EFI_GUID& name);
EFI_STATUS ArmVolumeTracking();
VOID EFIAPI OnFirmwareVolumeInstalled(EFI_EVENT Event, VOID* Context);
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);
