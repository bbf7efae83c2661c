// SPDX-License-Identifier: MIT
// Queueing refused external images, handing them to the boot manager, and the one check of the
// platform's end-of-DXE / ready-to-lock order.
#include "deferred_queue.hpp"

#include "../include/bytes.hpp"
#include "../include/guids.hpp"
#include "../machine.hpp"
#include "../text/device_path.hpp"
#include "firmware_services.hpp"

constinit DeferredImageQueueRecord DeferredImageQueue = {};
constinit const EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoadInstance = {GetImageInfo};

void ResetDeferredImageQueue() { DeferredImageQueue = {}; }

namespace {

// The queued row for this path. A path that the device path check rejects matches no row: it
// would otherwise "match" an unrelated image and have it dropped from the boot manager's list.
DeferredImageEntry* FindQueuedImage(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 size) {
  if (size == 0) return nullptr;
  for (UINT64 i = 0; i < DeferredImageQueue.Count; ++i) {
    DeferredImageEntry& row = DeferredImageQueue.Entries[i];
    if (row.DevicePath == path) return &row;
    // Sizes first: comparing over the new path's size would read past a shorter copy.
    if (DevicePathByteSize(row.DevicePath) == size && BytesEqual(row.DevicePath, path, size)) return &row;
  }
  return nullptr;
}

void QueueImage(const EFI_DEVICE_PATH_PROTOCOL* path, bool bootPolicy) {
  const UINT64 count = DeferredImageQueue.Count;
  VOID* grown = ReallocatePool(count * sizeof(DeferredImageEntry), (count + 1) * sizeof(DeferredImageEntry),
                               DeferredImageQueue.Entries);
  if (grown == nullptr) return;
  DeferredImageQueue.Entries = static_cast<DeferredImageEntry*>(grown);
  DeferredImageEntry& row = DeferredImageQueue.Entries[count];
  row.DevicePath = CopyDevicePath(path);
  if (row.DevicePath == nullptr) return;
  row.BootOption = bootPolicy;
  row.LoadedAfterEndOfDxe = false;
  DeferredImageQueue.Count = count + 1;
}

// Keeps the rows not loaded since end of DXE, in order. Dropped copies stay allocated: a path
// handed out earlier must stay valid.
void CompactQueue() {
  UINT64 kept = 0;
  for (UINT64 i = 0; i < DeferredImageQueue.Count; ++i) {
    if (!DeferredImageQueue.Entries[i].LoadedAfterEndOfDxe)
      DeferredImageQueue.Entries[kept++] = DeferredImageQueue.Entries[i];
  }
  DeferredImageQueue.Count = kept;
}

}  // namespace

EFI_STATUS CheckDeferredImage(const EFI_DEVICE_PATH_PROTOCOL* path, bool bootPolicy) {
  if (path == nullptr || DeferredImageQueue.EndOfDxeSeen) return EFI_SUCCESS;
  const UINT64 size = DevicePathByteSize(path);
  // A rejected path cannot be copied, so it is refused without being queued.
  if (FindQueuedImage(path, size) == nullptr && size != 0) QueueImage(path, bootPolicy);
  return EFI_ACCESS_DENIED;
}

void NoteExternalImageRan(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (!DeferredImageQueue.EndOfDxeSeen) return;
  DeferredImageQueue.ExternalImageAfterEndOfDxe = true;
  // A null or rejected path has size 0 and so marks no row.
  DeferredImageEntry* match = FindQueuedImage(path, DevicePathByteSize(path));
  if (match != nullptr) match->LoadedAfterEndOfDxe = true;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the first call of an enumeration compacts, so rows do not shift during one.
  if (ImageIndex == 0) CompactQueue();
  if (ImageIndex >= DeferredImageQueue.Count) return EFI_NOT_FOUND;
  const DeferredImageEntry& row = DeferredImageQueue.Entries[ImageIndex];
  *ImageDevicePath = row.DevicePath;
  *BootOption = row.BootOption ? TRUE : FALSE;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT /*Event*/, VOID* /*Context*/) { DeferredImageQueue.EndOfDxeSeen = true; }

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID* /*Context*/) {
  EFI_BOOT_SERVICES* boot = FirmwareContext.BootServices;
  VOID* protocol = nullptr;
  const EFI_STATUS lookup = boot->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &protocol);
  if (lookup == EFI_NOT_FOUND) return;
  // Any other failure may hide the one installation the platform makes: the check runs as if
  // the protocol were installed, and only a found protocol ends the listening.
  if (!EFI_ERROR(lookup)) boot->CloseEvent(Event);
  if (!DeferredImageQueue.ExternalImageAfterEndOfDxe) return;
  ReportIllegalSoftwareState();
  // An external image ran before the platform locked down: stop the boot here.
  for (;;) SpinWaitHint();
}
