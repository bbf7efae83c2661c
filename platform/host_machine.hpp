// The host's machine layer under the linked driver: a simulated page 0 that holds the legacy
// data byte, and a hook that the driver's spin-wait hint calls, so a halt can be observed.
#pragma once

#include <cstdint>

namespace imagegate {

// The simulated first page of physical memory, shared with a loaded .efi's seam.
uint8_t* HostPhysicalPage();
inline constexpr uint64_t HOST_PHYSICAL_PAGE_SIZE = 4096;

using SpinHook = void (*)();
// Called on every spin-wait hint of the linked driver. Without a hook a spin means the driver
// halted, and the process ends with a message rather than hang.
void SetSpinHook(SpinHook hook);

}  // namespace imagegate
