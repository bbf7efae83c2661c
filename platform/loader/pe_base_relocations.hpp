// SPDX-License-Identifier: MIT
// Applies a mapped PE32+ image's base relocations for the address it was mapped at.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace imagegate {

inline constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr uint16_t IMAGE_REL_BASED_DIR64 = 10;

// Walks the relocation blocks at [rva, rva + size) of the image and adds delta to each DIR64
// target; ABSOLUTE entries are padding. A malformed block, a target outside the image or any
// other type is refused with error; the image is then unusable. applied counts the DIR64 fix-ups.
bool ApplyBaseRelocations(std::span<uint8_t> image, uint32_t rva, uint32_t size, uint64_t delta, uint64_t& applied,
                          std::string& error);

}  // namespace imagegate
