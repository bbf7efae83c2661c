// SPDX-License-Identifier: MIT
// Reads and checks the headers of a PE32+ EFI image file as a loader must before it maps one:
// x64, PE32+, an EFI subsystem, every section inside the file and the image, no imports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imagegate {

inline constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

struct PeSection {
  std::string name;
  uint32_t virtualAddress;
  uint32_t virtualSize;  // the bytes the section occupies in the image (its raw size when 0)
  uint32_t rawOffset;
  uint32_t rawSize;
  uint32_t characteristics;

  // The bytes copied from the file; what the section adds beyond them is zero.
  uint32_t CopiedSize() const { return rawSize < virtualSize ? rawSize : virtualSize; }
};

struct PeImageLayout {
  uint64_t imageBase;
  uint32_t sizeOfImage;
  uint32_t sizeOfHeaders;
  uint32_t sectionAlignment;
  uint32_t entryPoint;
  uint16_t subsystem;
  uint32_t relocationRva;
  uint32_t relocationSize;
  std::vector<PeSection> sections;

  const PeSection* FindSection(std::string_view name) const;
};

// Fills layout from the file's bytes, or returns false with error saying what is wrong.
bool ReadPeImageLayout(std::span<const uint8_t> file, PeImageLayout& layout, std::string& error);

}  // namespace imagegate
