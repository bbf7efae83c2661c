// SPDX-License-Identifier: MIT
// Arbitrary bytes as a stream in the UEFI compression format, under a 1 MiB ceiling. Either the
// output is exactly the declared original size, or it is empty and the message names an offset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/inputs/efi_decompress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  std::string error;
  if (imagegate::DecompressEfi(data, size, 1 << 20, 0, &out, &error)) {
    uint32_t original;
    std::memcpy(&original, data + 4, sizeof original);
    if (out.size() != original) std::abort();
  } else if (!out.empty() || error.rfind("offset 0x", 0) != 0) {
    std::abort();
  }
  return 0;
}
