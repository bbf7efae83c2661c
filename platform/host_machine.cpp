// Host implementations of the driver's machine functions.
#include "host_machine.hpp"

#include <cstdio>
#include <cstdlib>

#include "driver/machine.hpp"

namespace imagegate {

namespace {

// Provides the machine access of the linked driver from state shared by the whole process. The
// legacy data byte lives in this page, while physical reads are looked up in the mapped ranges.
// Ranges are borrowed, not copied, so their bytes must stay valid until they are unmapped.
uint8_t physicalPage[HOST_PHYSICAL_PAGE_SIZE];
SpinHook spinHook = nullptr;

}  // namespace

uint8_t* HostPhysicalPage() { return physicalPage; }

void SetSpinHook(SpinHook hook) { spinHook = hook; }

}  // namespace imagegate

UINT8 ReadLegacyDataByte() { return imagegate::HostPhysicalPage()[LEGACY_DATA_BYTE_ADDRESS]; }

void WriteLegacyDataByte(UINT8 value) { imagegate::HostPhysicalPage()[LEGACY_DATA_BYTE_ADDRESS] = value; }

void SpinWaitHint() {
  if (imagegate::spinHook != nullptr) {
    imagegate::spinHook();
    return;
  }
  std::fprintf(stderr, "imagegate: the driver halted the boot\n");
  // Ends the process without running destructors or exit handlers.
  std::_Exit(3);
}
