// SPDX-License-Identifier: MIT
// The host's machine layer under the linked driver: a simulated page 0 that holds the legacy
// data byte, simulated physical memory where firmware volume headers lie, and a hook that the
// driver's spin-wait hint calls, so a halt can be observed.
#pragma once

#include <cstdint>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

// The simulated first page of physical memory, shared with a loaded .efi's seam.
uint8_t* HostPhysicalPage();
inline constexpr uint64_t HOST_PHYSICAL_PAGE_SIZE = 4096;

// Simulated physical memory beyond page 0: `size` bytes at `bytes` are read as physical memory
// at `address` until unmapped. The latest mapping of an address wins.
void MapPhysicalRange(uint64_t address, const void* bytes, uint64_t size);
void UnmapPhysicalRange(uint64_t address, const void* bytes);
// The read behind the driver's ReadPhysicalMemory, in the linked driver and a loaded one.
BOOLEAN EFIAPI ReadHostPhysicalMemory(UINT64 address, VOID* buffer, UINT64 size);

using SpinHook = void (*)();
// Called on every spin-wait hint of the linked driver. Without a hook a spin means the driver
// halted, and the process ends with a message rather than hang.
void SetSpinHook(SpinHook hook);

}  // namespace imagegate
