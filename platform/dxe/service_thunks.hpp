// SPDX-License-Identifier: MIT
// The EFIAPI functions placed in the simulated services tables and the status-code protocol.
// Each forwards to the current Firmware.
#pragma once

#include "driver/include/protocols.hpp"

namespace imagegate {

void FillBootServices(EFI_BOOT_SERVICES& table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES& table);
EFI_STATUS_CODE_PROTOCOL StatusCodeProtocol();

}  // namespace imagegate
