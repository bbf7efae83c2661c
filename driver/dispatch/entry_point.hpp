// SPDX-License-Identifier: MIT
// The driver's entry point, and the reset that gives the host a freshly loaded driver.
#pragma once

#include "../include/uefi_tables.hpp"

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Returns every module-wide record to its load-time value. Firmware loads the driver once and
// never calls this; the host platform calls it before each start.
extern "C" void EFIAPI ResetDriverState();
