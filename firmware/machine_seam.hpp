// SPDX-License-Identifier: MIT
// The record in the firmware build's .physb section through which a host loader reaches the real
// machine layer. It holds 0 and null on real hardware; a host loader fills it before the image starts.
#pragma once

#include "../driver/include/uefi_types.hpp"

struct MachineSeamRecord {
  UINT64 PhysicalMemoryBase;     // added to the legacy data byte's address
  void(EFIAPI* SpinWaitHook)();  // when set, called after each spin-wait hint, so that a halt can be seen
  // When set, every other read of physical memory goes through it: the host's simulated memory.
  BOOLEAN(EFIAPI* ReadPhysicalHook)(UINT64 Address, VOID* Buffer, UINT64 Size);
};
static_assert(sizeof(MachineSeamRecord) == 24);
static_assert(offsetof(MachineSeamRecord, SpinWaitHook) == 8);
static_assert(offsetof(MachineSeamRecord, ReadPhysicalHook) == 16);

inline constexpr char MACHINE_SEAM_SECTION[] = ".physb";
