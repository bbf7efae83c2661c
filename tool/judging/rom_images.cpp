// SPDX-License-Identifier: MIT
// The walk is the platform's ReadOptionRom; this file decides, per image, what is judged and how
// it is named in the reports.
#include "rom_images.hpp"

#include <cstdio>
#include <utility>

#include "image_kind.hpp"
#include "platform/inputs/efi_decompress.hpp"
#include "platform/inputs/hex_text.hpp"
#include "platform/loader/machine_types.hpp"

namespace imagegate {
namespace {

std::string CodeTypeName(uint8_t codeType) {
  switch (codeType) {
    case ROM_CODE_TYPE_LEGACY: return "legacy x86";
    case 1: return "Open Firmware";
    case 2: return "PA-RISC";
    case ROM_CODE_TYPE_EFI: return "EFI";
    default: return "code type " + std::to_string(codeType);
  }
}

std::string CompressionName(uint16_t compression) {
  switch (compression) {
    case ROM_UNCOMPRESSED: return "uncompressed";
    case ROM_EFI_COMPRESSED: return "EFI compressed";
    default: return "compression type " + std::to_string(compression);
  }
}

// The PCI bus driver starts an EFI image of a ROM only when the machine type of its ROM header is
// one this machine runs (UEFI Specification, PCI option ROMs): x64 itself, EBC through the
// interpreter that is there for it; the image's own header then decides whether it loads.
bool StartedOnThisMachine(uint16_t romMachine) {
  const X64FirmwareLoad load = LoadOnX64Firmware(romMachine);
  return load == X64FirmwareLoad::Starts || load == X64FirmwareLoad::OnlyWithEbcInterpreter;
}

std::string MachineMismatch(uint16_t romMachine, std::span<const uint8_t> efiImage) {
  const std::optional<uint16_t> imageMachine = ImageMachine(efiImage);
  if (!imageMachine || *imageMachine == romMachine) return {};
  return "the ROM header says " + MachineName(romMachine) + ", the PE header says " + MachineName(*imageMachine);
}

}  // namespace

bool AnyRomImageRun(const std::vector<RomEntry>& entries) {
  for (const RomEntry& entry : entries) {
    if (entry.notRun.empty()) return true;
  }
  return false;
}

std::string PciIdText(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", id);
  return text;
}

std::string PciClassText(uint32_t classCode) {
  char text[8];
  std::snprintf(text, sizeof text, "%06X", classCode & 0xFFFFFF);
  return text;
}

bool LooksLikeRomFile(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x55 && bytes[1] == 0xAA;
}

bool ReadRomEntries(std::span<const uint8_t> bytes, std::vector<RomEntry>* entries, std::string* error) {
  std::vector<RomImage> images;
  if (!ReadOptionRom(bytes.data(), bytes.size(), &images, error)) return false;
  entries->clear();
  for (const RomImage& image : images) {
    RomEntry entry{image, {}, {}, {}};
    const EfiRomImage& efi = image.efiImage;
    const uint8_t* start = bytes.data() + efi.imageStart;
    if (!image.efi) {
      entry.notRun = "not run by UEFI firmware: a " + CodeTypeName(image.codeType) + " image";
    } else if (efi.compressionType == ROM_UNCOMPRESSED) {
      entry.efiBytes.assign(start, start + efi.imageSize);
    } else if (efi.compressionType == ROM_EFI_COMPRESSED) {
      if (!DecompressEfi(start, efi.imageSize, ROM_DECOMPRESSED_CEILING, efi.imageStart, &entry.efiBytes, error)) {
        *error = "the compressed EFI image at " + HexText(image.offset) + " cannot be decompressed: " + *error;
        return false;
      }
    } else {
      entry.notRun = "not run by UEFI firmware: compression type " + std::to_string(efi.compressionType) +
                     " is not defined";
    }
    if (image.efi && entry.notRun.empty()) {
      entry.machineMismatch = MachineMismatch(efi.machineType, entry.efiBytes);
      if (!StartedOnThisMachine(efi.machineType)) {
        entry.notRun = "not run on this machine: " + (entry.machineMismatch.empty()
                                                          ? "its ROM header is for " + MachineText(efi.machineType)
                                                          : entry.machineMismatch);
        entry.efiBytes.clear();
      }
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

nlohmann::ordered_json RomImageDescription(const RomImage& image) {
  nlohmann::ordered_json description = {{"offset", image.offset},
                                        {"length", image.length},
                                        {"vendor_id", PciIdText(image.vendorId)},
                                        {"device_id", PciIdText(image.deviceId)},
                                        {"class_code", PciClassText(image.classCode)},
                                        {"code_type", image.codeType},
                                        {"code_type_name", CodeTypeName(image.codeType)},
                                        {"last", image.last}};
  if (image.efi) {
    description["efi"] = {{"subsystem", image.efiImage.subsystem},
                          {"machine_type", image.efiImage.machineType},
                          {"machine", MachineName(image.efiImage.machineType)},
                          {"compression_type", image.efiImage.compressionType},
                          {"compression", CompressionName(image.efiImage.compressionType)},
                          {"image_offset", image.efiImage.imageStart},
                          {"image_size", image.efiImage.imageSize}};
  }
  return description;
}

RomOffsetRange RomImageRange(const RomImage& image) {
  // The walk refuses an image length of 0, so the range is never empty.
  return {image.offset, image.offset + image.length - 1};
}

std::string RomImageLabel(size_t index, const RomImage& image) {
  std::string label = "image " + std::to_string(index + 1) + " at " + HexText(image.offset) + ", " +
                      PciIdText(image.vendorId) + ":" + PciIdText(image.deviceId) + ", " + CodeTypeName(image.codeType);
  if (image.efi) {
    label += " " + MachineName(image.efiImage.machineType) + ", " + CompressionName(image.efiImage.compressionType);
  }
  return label;
}

}  // namespace imagegate
