// SPDX-License-Identifier: MIT
// The deferred external image queue: before end of DXE only images from trusted firmware
// volumes run; the others are refused and offered to the boot manager through GetImageInfo.
// An external image let through before ready-to-lock halts the boot.
#pragma once

#include "../include/deferred_image_load.hpp"

struct DeferredImageEntry {
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;  // the queue's own pool copy
  bool BootOption;
  bool LoadedAfterEndOfDxe;
};

struct DeferredImageQueueRecord {
  DeferredImageEntry* Entries;  // null while empty
  UINT64 Count;
  bool EndOfDxeSeen;
  bool ExternalImageAfterEndOfDxe;
};

extern constinit DeferredImageQueueRecord DeferredImageQueue;
extern constinit const EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoadInstance;

void ResetDeferredImageQueue();

// Before end of DXE: EFI_ACCESS_DENIED, the path queued once (a null path passes). Afterwards
// EFI_SUCCESS: the handlers decide.
EFI_STATUS CheckDeferredImage(const EFI_DEVICE_PATH_PROTOCOL* path, bool bootPolicy);

// After end of DXE, an external image the handlers let through: it counts for the ready-to-lock
// check and its queue row is marked. Only an image that ran may count: a refused one neither
// halts the boot nor leaves the boot manager's list.
void NoteExternalImageRan(const EFI_DEVICE_PATH_PROTOCOL* path);

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption);

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID* Context);
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID* Context);
