// SPDX-License-Identifier: MIT
// The ROM walk. Every field is read through ReadU16/ReadU32 after RangeWithin has placed it inside
// both the image and the file, so a hostile length or pointer ends the walk with a message.
#include "option_rom.hpp"

#include "driver/include/bytes.hpp"
#include "hex_text.hpp"

namespace imagegate {
namespace {

constexpr uint16_t ROM_SIGNATURE = 0xAA55;
constexpr uint32_t EFI_ROM_SIGNATURE = 0x0EF1;
constexpr uint32_t PCI_DATA_SIGNATURE = 0x52494350;  // "PCIR"
constexpr size_t ROM_BLOCK = 512;                    // the unit of image lengths
constexpr uint8_t LAST_IMAGE = 0x80;

// The ROM image header; the EFI fields are present only in an image of code type 3.
constexpr size_t HEADER_INITIALIZATION_SIZE = 0x02;
constexpr size_t HEADER_EFI_SIGNATURE = 0x04;
constexpr size_t HEADER_SUBSYSTEM = 0x08;
constexpr size_t HEADER_MACHINE_TYPE = 0x0A;
constexpr size_t HEADER_COMPRESSION_TYPE = 0x0C;
constexpr size_t HEADER_EFI_IMAGE_OFFSET = 0x16;
constexpr size_t HEADER_PCI_DATA_OFFSET = 0x18;
constexpr size_t HEADER_SIZE = 0x1A;

// The PCI Data Structure, up to the end of its shortest (PCI 2.2) form.
constexpr size_t PCI_VENDOR_ID = 0x04;
constexpr size_t PCI_DEVICE_ID = 0x06;
constexpr size_t PCI_CLASS_CODE = 0x0D;
constexpr size_t PCI_IMAGE_LENGTH = 0x10;
constexpr size_t PCI_CODE_TYPE = 0x14;
constexpr size_t PCI_INDICATOR = 0x15;
constexpr size_t PCI_DATA_SIZE = 0x18;

bool Fail(std::string* error, size_t offset, const std::string& text) {
  *error = "offset " + HexText(offset) + ": " + text;
  return false;
}

bool ReadEfiHeader(const uint8_t* image, RomImage* rom, std::string* error) {
  const size_t at = rom->offset;
  const uint32_t signature = ReadU32(image + HEADER_EFI_SIGNATURE);
  if (signature != EFI_ROM_SIGNATURE) {
    return Fail(error, at + HEADER_EFI_SIGNATURE,
                "an image of code type 3 has EFI signature " + HexText(signature) + ", not 0xEF1");
  }
  EfiRomImage& efi = rom->efiImage;
  efi.initializationSize = ReadU16(image + HEADER_INITIALIZATION_SIZE);
  efi.subsystem = ReadU16(image + HEADER_SUBSYSTEM);
  efi.machineType = ReadU16(image + HEADER_MACHINE_TYPE);
  efi.compressionType = ReadU16(image + HEADER_COMPRESSION_TYPE);
  efi.imageHeaderOffset = ReadU16(image + HEADER_EFI_IMAGE_OFFSET);
  const size_t initialized = size_t{efi.initializationSize} * ROM_BLOCK;
  if (initialized > rom->length) {
    return Fail(error, at + HEADER_INITIALIZATION_SIZE,
                "the initialization size (" + std::to_string(initialized) + " bytes) exceeds the image length (" +
                    std::to_string(rom->length) + " bytes)");
  }
  if (efi.imageHeaderOffset < HEADER_SIZE || efi.imageHeaderOffset >= initialized) {
    return Fail(error, at + HEADER_EFI_IMAGE_OFFSET,
                "the EFI image offset " + HexText(efi.imageHeaderOffset) + " lies outside the " +
                    std::to_string(initialized) + " initialized bytes after the " + std::to_string(HEADER_SIZE) +
                    "-byte header");
  }
  efi.imageStart = at + efi.imageHeaderOffset;
  efi.imageSize = initialized - efi.imageHeaderOffset;
  return true;
}

// Reads the image at offset; the walk has checked that offset lies inside the file.
bool ReadImage(const uint8_t* bytes, size_t size, size_t offset, RomImage* rom, std::string* error) {
  const size_t remaining = size - offset;
  const uint8_t* image = bytes + offset;
  if (remaining < HEADER_SIZE) {
    return Fail(error, offset,
                std::to_string(remaining) + " bytes are too few for a ROM image header (" +
                    std::to_string(HEADER_SIZE) + " bytes)");
  }
  size_t dataOffset = 0;
  if (!RomPciDataPointer(image, remaining, &dataOffset)) {
    return Fail(error, offset, "no ROM image signature 0xAA55 (found " + HexText(ReadU16(image)) + ")");
  }
  if (!RangeWithin(dataOffset, PCI_DATA_SIZE, remaining)) {
    return Fail(error, offset + HEADER_PCI_DATA_OFFSET,
                "the PCI data structure at " + HexText(dataOffset) + " in the image runs past the end of the file");
  }
  const uint8_t* data = image + dataOffset;
  const size_t dataAt = offset + dataOffset;
  if (!IsPciDataSignature(data)) {
    return Fail(error, dataAt, "no PCI data structure signature \"PCIR\"");
  }
  rom->offset = offset;
  rom->length = size_t{ReadU16(data + PCI_IMAGE_LENGTH)} * ROM_BLOCK;
  if (rom->length == 0) return Fail(error, dataAt + PCI_IMAGE_LENGTH, "the image length is 0");
  if (rom->length > remaining) {
    return Fail(error, dataAt + PCI_IMAGE_LENGTH,
                "the image is " + std::to_string(rom->length) + " bytes long, but only " +
                    std::to_string(remaining) + " bytes remain in the file");
  }
  if (!RangeWithin(dataOffset, PCI_DATA_SIZE, rom->length)) {
    return Fail(error, offset + HEADER_PCI_DATA_OFFSET, "the PCI data structure lies outside its image");
  }
  rom->vendorId = ReadU16(data + PCI_VENDOR_ID);
  rom->deviceId = ReadU16(data + PCI_DEVICE_ID);
  rom->classCode = uint32_t{data[PCI_CLASS_CODE + 2]} << 16 | uint32_t{data[PCI_CLASS_CODE + 1]} << 8 |
                   data[PCI_CLASS_CODE];
  rom->codeType = data[PCI_CODE_TYPE];
  rom->last = (data[PCI_INDICATOR] & LAST_IMAGE) != 0;
  rom->efi = rom->codeType == ROM_CODE_TYPE_EFI;
  return !rom->efi || ReadEfiHeader(image, rom, error);
}

}  // namespace

bool RomPciDataPointer(const uint8_t* bytes, size_t size, size_t* at) {
  if (size < HEADER_SIZE || ReadU16(bytes) != ROM_SIGNATURE) return false;
  *at = ReadU16(bytes + HEADER_PCI_DATA_OFFSET);
  return true;
}

bool IsPciDataSignature(const uint8_t* data) { return ReadU32(data) == PCI_DATA_SIGNATURE; }

bool IsPciExpansionRom(const uint8_t* bytes, size_t size) {
  size_t data = 0;
  return RomPciDataPointer(bytes, size, &data) && RangeWithin(data, 4, size) && IsPciDataSignature(bytes + data);
}

bool ReadOptionRom(const uint8_t* bytes, size_t size, std::vector<RomImage>* images, std::string* error) {
  images->clear();
  size_t offset = 0;
  for (;;) {
    if (offset == size) {
      return Fail(error, offset,
                  images->empty() ? std::string("the file is empty")
                                  : "the file ends after an image that is not marked as the last");
    }
    RomImage image;
    if (!ReadImage(bytes, size, offset, &image, error)) return false;
    images->push_back(image);
    if (image.last) return true;
    // Each image is at least one block long, so the walk moves on and stays inside the file.
    offset += image.length;
  }
}

}  // namespace imagegate
