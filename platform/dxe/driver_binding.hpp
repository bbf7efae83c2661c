// SPDX-License-Identifier: MIT
// How the platform reaches a driver: its entry point and, for a driver linked into the host
// program, the reset that makes it fresh. A loaded .efi is fresh by loading and needs none.
#pragma once

#include "driver/include/uefi_tables.hpp"

namespace imagegate {

struct DriverBinding {
  EFI_IMAGE_ENTRY_POINT entryPoint;
  void(EFIAPI* reset)();
};

// The driver compiled into this program.
DriverBinding LinkedDriver();

}  // namespace imagegate
