// SPDX-License-Identifier: MIT
// A signature database with one of its entries taken out: to ask the driver whether an image
// relies on that entry alone.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace imagegate {

// The lists with the EFI_SIGNATURE_DATA at offset removed (its list shrunk by one entry, or
// dropped when it held only that one); nothing when no entry starts there.
std::optional<std::vector<uint8_t>> DatabaseWithoutEntry(const std::vector<uint8_t>& lists, uint64_t offset);

}  // namespace imagegate
