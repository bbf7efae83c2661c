// SPDX-License-Identifier: MIT
// The bytes of the driver's execution-information table (EFI_IMAGE_EXECUTION_INFO_TABLE of the
// UEFI Specification), as long as its header and each entry's InfoSize say.
#pragma once

#include <cstdint>
#include <vector>

namespace imagegate {

class Firmware;

// Empty when no table is installed. The table is read only within the pool block that holds it:
// a driver image given on the command line may leave any bytes there. An entry too short for its
// own header, or running past the block, ends the bytes before it.
std::vector<uint8_t> ExecutionInfoTableBytes(const Firmware& firmware);

}  // namespace imagegate
