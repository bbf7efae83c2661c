// SPDX-License-Identifier: MIT
// Arbitrary bytes as a PCI expansion ROM file. The walk either refuses them with a message that
// names an offset, or gives images that lie inside the file, end with the one marked last, and
// whose EFI images lie inside their ROM images; a compressed EFI image is decompressed as the
// command line would.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/inputs/efi_decompress.hpp"
#include "platform/inputs/option_rom.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<imagegate::RomImage> images;
  std::string error;
  if (!imagegate::ReadOptionRom(data, size, &images, &error)) {
    if (error.rfind("offset 0x", 0) != 0) std::abort();
    return 0;
  }
  if (images.empty() || !images.back().last) std::abort();
  size_t expected = 0;
  for (const imagegate::RomImage& image : images) {
    if (image.offset != expected || image.length == 0 || image.length > size - image.offset) std::abort();
    expected = image.offset + image.length;
    if (!image.efi) continue;
    const imagegate::EfiRomImage& efi = image.efiImage;
    if (efi.imageStart <= image.offset || efi.imageSize == 0 ||
        efi.imageStart + efi.imageSize > image.offset + image.length) {
      std::abort();
    }
    if (efi.compressionType != imagegate::ROM_EFI_COMPRESSED) continue;
    std::vector<uint8_t> out;
    if (!imagegate::DecompressEfi(data + efi.imageStart, efi.imageSize, 1 << 20, efi.imageStart, &out, &error) &&
        !out.empty()) {
      std::abort();
    }
  }
  return 0;
}
