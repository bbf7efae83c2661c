// SPDX-License-Identifier: MIT
// Reads the images of a PCI expansion ROM file (a card's ROM as /sys/bus/pci/devices/*/rom shows
// it, or a vendor's .rom file): the PCI Data Structure of each image, and for an EFI image its
// EFI PCI Expansion ROM Header (PCI Firmware Specification; UEFI Specification, PCI Option ROMs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imagegate {

// PCI Data Structure code types.
inline constexpr uint8_t ROM_CODE_TYPE_LEGACY = 0;  // x86 PC-AT, run by a legacy BIOS only
inline constexpr uint8_t ROM_CODE_TYPE_EFI = 3;

// EFI PCI Expansion ROM Header compression types.
inline constexpr uint16_t ROM_UNCOMPRESSED = 0;
inline constexpr uint16_t ROM_EFI_COMPRESSED = 1;  // the UEFI Specification's compression algorithm

// The fields of an EFI image's header.
struct EfiRomImage {
  uint16_t initializationSize = 0;  // in 512-byte units, counted from the ROM image's start
  uint16_t subsystem = 0;
  uint16_t machineType = 0;
  uint16_t compressionType = 0;
  uint16_t imageHeaderOffset = 0;  // of the EFI image, from the ROM image's start
  size_t imageStart = 0;           // the EFI image (or its compressed stream) in the file
  size_t imageSize = 0;            // up to the end of the initialization size
};

struct RomImage {
  size_t offset = 0;  // of the image's 0xAA55 signature in the file
  size_t length = 0;  // the PCI Data Structure's image length, in bytes
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint32_t classCode = 0;  // base class, subclass and programming interface, high to low byte
  uint8_t codeType = 0;
  bool last = false;  // the last-image indicator
  bool efi = false;   // code type 3: the member below is filled in
  EfiRomImage efiImage;
};

// The first test a ROM file passes, on its first size bytes: the image signature 0xAA55 and the
// header's pointer to the PCI Data Structure. Gives where the pointer lands, or false when the
// bytes are too few for the header or lack the signature.
bool RomPciDataPointer(const uint8_t* bytes, size_t size, size_t* at);

// Whether the four bytes at data are the PCI Data Structure's signature "PCIR".
bool IsPciDataSignature(const uint8_t* data);

// Whether the bytes begin as a PCI expansion ROM does: the image signature, and "PCIR" where the
// header's pointer leads inside them.
bool IsPciExpansionRom(const uint8_t* bytes, size_t size);

// Walks the images of a ROM from offset 0 to the one marked last. Bytes after the last image are
// ignored, as a ROM's decode window is often larger than its images. Returns false with a message
// that names the byte offset of the fault, and the images before it in images.
bool ReadOptionRom(const uint8_t* bytes, size_t size, std::vector<RomImage>* images, std::string* error);

}  // namespace imagegate
