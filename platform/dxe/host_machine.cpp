// SPDX-License-Identifier: MIT
// Host implementations of the driver's machine functions.
#include "host_machine.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/machine.hpp"

namespace imagegate {

namespace {

uint8_t physicalPage[HOST_PHYSICAL_PAGE_SIZE];
SpinHook spinHook = nullptr;

struct PhysicalRange {
  uint64_t address;
  const void* bytes;
  uint64_t size;
};
std::vector<PhysicalRange> physicalRanges;  // newest last

}  // namespace

uint8_t* HostPhysicalPage() { return physicalPage; }

void MapPhysicalRange(uint64_t address, const void* bytes, uint64_t size) {
  physicalRanges.push_back({address, bytes, size});
}

void UnmapPhysicalRange(uint64_t address, const void* bytes) {
  std::erase_if(physicalRanges,
                [&](const PhysicalRange& range) { return range.address == address && range.bytes == bytes; });
}

BOOLEAN EFIAPI ReadHostPhysicalMemory(UINT64 address, VOID* buffer, UINT64 size) {
  for (auto range = physicalRanges.rbegin(); range != physicalRanges.rend(); ++range) {
    if (address < range->address) continue;
    const uint64_t offset = address - range->address;
    if (offset > range->size || size > range->size - offset) continue;
    std::memcpy(buffer, static_cast<const uint8_t*>(range->bytes) + offset, size);
    return TRUE;
  }
  return FALSE;
}

void SetSpinHook(SpinHook hook) { spinHook = hook; }

}  // namespace imagegate

UINT8 ReadLegacyDataByte() { return imagegate::HostPhysicalPage()[LEGACY_DATA_BYTE_ADDRESS]; }

void WriteLegacyDataByte(UINT8 value) { imagegate::HostPhysicalPage()[LEGACY_DATA_BYTE_ADDRESS] = value; }

bool ReadPhysicalMemory(UINT64 address, VOID* buffer, UINT64 size) {
  return imagegate::ReadHostPhysicalMemory(address, buffer, size) != FALSE;
}

void SpinWaitHint() {
  if (imagegate::spinHook != nullptr) {
    imagegate::spinHook();
    return;
  }
  std::fprintf(stderr, "imagegate: the driver halted the boot\n");
  std::_Exit(3);
}
