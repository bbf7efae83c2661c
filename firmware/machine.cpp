// SPDX-License-Identifier: MIT
// The real machine layer. Physical memory is reached through the machine seam, a record in a
// section of its own: 0 on real hardware, so the flashed binary reads physical 0x4D0 itself; a
// host loader, which cannot map page 0, points it at a page of its own before starting us.
#include "../driver/machine.hpp"

#include "machine_seam.hpp"

extern "C" {
__attribute__((section(".physb"), used)) constinit volatile MachineSeamRecord MachineSeam = {0, nullptr, nullptr};
}

namespace {

volatile UINT8* PhysicalByte(UINT64 address) {
  return reinterpret_cast<volatile UINT8*>(MachineSeam.PhysicalMemoryBase + address);
}

}  // namespace

UINT8 ReadLegacyDataByte() { return *PhysicalByte(LEGACY_DATA_BYTE_ADDRESS); }

void WriteLegacyDataByte(UINT8 value) { *PhysicalByte(LEGACY_DATA_BYTE_ADDRESS) = value; }

// DXE runs with physical memory identity-mapped: on real hardware the address is the pointer.
bool ReadPhysicalMemory(UINT64 address, VOID* buffer, UINT64 size) {
  BOOLEAN(EFIAPI * hook)(UINT64, VOID*, UINT64) = MachineSeam.ReadPhysicalHook;
  if (hook != nullptr) return hook(address, buffer, size) != FALSE;
  __builtin_memcpy(buffer, reinterpret_cast<const VOID*>(static_cast<UINTN>(address)), size);
  return true;
}

// On real hardware the hook is null: the halt loop spins on PAUSE alone, and one load and test
// per pass costs nothing in a loop that never ends. Under a host loader the hook lets the
// platform see each pass, as it sees the linked driver's.
void SpinWaitHint() {
  __builtin_ia32_pause();
  void(EFIAPI * hook)() = MachineSeam.SpinWaitHook;
  if (hook != nullptr) hook();
}
