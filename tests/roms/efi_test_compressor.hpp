// SPDX-License-Identifier: MIT
// A compressor into the UEFI compression format, for the tests only: it gives the decompressor
// round trips and compressed option ROM fixtures, and its bit writer lets a test spell out a
// hostile stream field by field. It favours being plain over compressing well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imagegate::testing {

// Writes fields most significant bit first, as the format reads them.
class BitWriter {
 public:
  void Put(unsigned count, uint32_t value);
  // The bytes so far, the last one padded with zero bits.
  std::vector<uint8_t> Bytes() const;

 private:
  std::vector<uint8_t> bytes_;
  unsigned used_ = 8;  // bits used in the last byte
};

// The compressed size and original size, then stream: what the decompressor takes.
std::vector<uint8_t> WithEfiHeader(const std::vector<uint8_t>& stream, uint32_t originalSize);

struct EfiCompressOptions {
  size_t blockSymbols = 0x4000;  // symbols per block before a new one starts (at most 0xFFFF)
  bool matches = true;           // false: literals only, so every position set is a single symbol
};

std::vector<uint8_t> CompressEfiForTests(const std::vector<uint8_t>& data, const EfiCompressOptions& options = {});

}  // namespace imagegate::testing
