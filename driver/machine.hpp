// SPDX-License-Identifier: MIT
// The few things that differ between real hardware and the host: the byte of the legacy BIOS
// data area at physical address 0x4D0, reads of other physical memory (a firmware volume's header
// at the address its block protocol gives), and the processor's spin-wait hint used by the halt.
// firmware/ implements them for the real driver, platform/ for the host.
#pragma once

#include "include/uefi_types.hpp"

inline constexpr UINT64 LEGACY_DATA_BYTE_ADDRESS = 0x4D0;

UINT8 ReadLegacyDataByte();
void WriteLegacyDataByte(UINT8 value);
// Copies `size` bytes of physical memory from `address`; false when they cannot be reached.
bool ReadPhysicalMemory(UINT64 address, VOID* buffer, UINT64 size);
void SpinWaitHint();
