// The record in the firmware build's .physb section through which a host loader reaches the real
// machine layer. It holds 0 and null on real hardware; a host loader fills it before the image starts.
#pragma once

#include "../driver/include/uefi_types.hpp"

struct MachineSeamRecord {
  UINT64 PhysicalMemoryBase;     // added to every physical address the driver reads or writes
  void(EFIAPI* SpinWaitHook)();  // when set, called after each spin-wait hint, so that a halt can be seen
};
static_assert(sizeof(MachineSeamRecord) == 16);
static_assert(offsetof(MachineSeamRecord, SpinWaitHook) == 8);

inline constexpr char MACHINE_SEAM_SECTION[] = ".physb";
