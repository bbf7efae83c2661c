// SPDX-License-Identifier: MIT
// The base relocation walk of the host PE32+ loader, bounded by the directory and the image.
#include "pe_base_relocations.hpp"

#include <vector>

#include "driver/include/bytes.hpp"
#include "platform/inputs/hex_text.hpp"

namespace imagegate {

namespace {

constexpr uint32_t BLOCK_HEADER_SIZE = 8;

}  // namespace

bool ApplyBaseRelocations(std::span<uint8_t> image, uint32_t rva, uint32_t size, uint64_t delta, uint64_t& applied,
                          std::string& error) {
  applied = 0;
  if (!RangeWithin(rva, size, image.size())) {
    error = "the base relocation directory lies outside the image";
    return false;
  }
  // The walk reads a copy, so that no fix-up can rewrite the blocks still to be read.
  const std::vector<uint8_t> directory(image.begin() + rva, image.begin() + rva + size);
  uint64_t at = 0;
  while (at < directory.size()) {
    const uint64_t left = directory.size() - at;
    const std::string where = "the relocation block at directory offset " + HexText(at);
    if (left < BLOCK_HEADER_SIZE) {
      error = where + " has " + std::to_string(left) + " bytes, too few for its header";
      return false;
    }
    const uint32_t page = ReadU32(directory.data() + at);
    const uint32_t blockSize = ReadU32(directory.data() + at + 4);
    if (blockSize < BLOCK_HEADER_SIZE || blockSize % 2 != 0 || blockSize > left) {
      error =
          where + " gives SizeOfBlock " + HexText(blockSize) + ", which is below 8, odd or past the directory's end";
      return false;
    }
    for (uint64_t entry = at + BLOCK_HEADER_SIZE; entry < at + blockSize; entry += 2) {
      const uint16_t value = ReadU16(directory.data() + entry);
      const uint16_t type = value >> 12;
      const uint64_t target = uint64_t{page} + (value & 0x0FFF);
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      if (type != IMAGE_REL_BASED_DIR64) {
        error = where + " has relocation type " + std::to_string(type) + " at RVA " + HexText(target) +
                "; only DIR64 (10) and ABSOLUTE (0) are supported";
        return false;
      }
      if (!RangeWithin(target, sizeof(uint64_t), image.size())) {
        error = where + " has a DIR64 target at RVA " + HexText(target) + " outside the image";
        return false;
      }
      uint8_t* slot = image.data() + target;
      const uint64_t fixed = ReadU64(slot) + delta;
      __builtin_memcpy(slot, &fixed, sizeof fixed);
      ++applied;
    }
    at += blockSize;
  }
  return true;
}

}  // namespace imagegate
