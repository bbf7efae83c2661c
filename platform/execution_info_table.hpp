// The bytes of the driver's execution-information table (EFI_IMAGE_EXECUTION_INFO_TABLE of the
// UEFI Specification), as long as its header and each entry's InfoSize say.
#pragma once

#include <cstdint>
#include <vector>

namespace imagegate {

// Empty for a null table. An entry too short for its own header ends the bytes there.
std::vector<uint8_t> ExecutionInfoTableBytes(const void* table);

}  // namespace imagegate
