// SPDX-License-Identifier: MIT
// EFI_DEFERRED_IMAGE_LOAD_PROTOCOL of the PI Specification (volume 2): how the boot manager
// reads the images that were refused before end of DXE.
#pragma once

#include "device_path_node.hpp"

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_STATUS(EFIAPI* GetImageInfo)
  (EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex, EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image,
   UINTN* ImageSize, BOOLEAN* BootOption);
};
static_assert(sizeof(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL) == 8);
