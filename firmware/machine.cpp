// The real machine layer. Physical memory is reached through PhysicalMemoryBase, a variable in
// a section of its own: 0 on real hardware, so the flashed binary reads physical 0x4D0 itself;
// a host loader, which cannot map page 0, points it at a page of its own before starting us.
#include "../driver/machine.hpp"

extern "C" {
__attribute__((section(".physb"), used)) constinit volatile UINT64 PhysicalMemoryBase = 0;
}

namespace {

volatile UINT8* PhysicalByte(UINT64 address) {
  return reinterpret_cast<volatile UINT8*>(PhysicalMemoryBase + address);
}

}  // namespace

UINT8 ReadLegacyDataByte() { return *PhysicalByte(LEGACY_DATA_BYTE_ADDRESS); }

void WriteLegacyDataByte(UINT8 value) { *PhysicalByte(LEGACY_DATA_BYTE_ADDRESS) = value; }

void SpinWaitHint() { __builtin_ia32_pause(); }
