// SPDX-License-Identifier: MIT
// The host loader's header checks and base-relocation walk over arbitrary files: whatever a user
// passes to --driver is read through them before a byte of it runs.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/loader/pe_base_relocations.hpp"
#include "platform/loader/pe_image_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  imagegate::PeImageLayout layout;
  std::string error;
  if (!imagegate::ReadPeImageLayout({data, size}, layout, error)) return 0;
  // Lays the image out in a buffer, as the loader does in its pages; huge images are not mapped here.
  if (layout.sizeOfImage > (16u << 20)) return 0;
  std::vector<uint8_t> image(layout.sizeOfImage, 0);
  std::memcpy(image.data(), data, layout.sizeOfHeaders);
  for (const imagegate::PeSection& section : layout.sections) {
    if (section.rawSize != 0)
      std::memcpy(image.data() + section.virtualAddress, data + section.rawOffset, section.CopiedSize());
  }
  uint64_t applied = 0;
  imagegate::ApplyBaseRelocations(image, layout.relocationRva, layout.relocationSize, 0x7F0000000000 - layout.imageBase,
                                  applied, error);
  return 0;
}
