// SPDX-License-Identifier: MIT
// The ROM files the option ROM tests read: the committed small ROMs, and the iPXE ROMs of Debian's
// ipxe-qemu package, real ROMs committed as opaque inputs (scripts/fetch-debian-boot-fixtures).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool/tool_test_support.hpp"

namespace imagegate::testing {

// The EFI ROMs of the package, each a legacy image and then an x86-64 EFI image.
inline std::vector<std::string> IpxeRoms() {
  std::vector<std::string> roms;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(IMAGEGATE_IPXE_ROMS_DIR, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("efi-", 0) == 0 && entry.path().extension() == ".rom") roms.push_back(entry.path().string());
  }
  std::sort(roms.begin(), roms.end());
  EXPECT_FALSE(roms.empty()) << "no efi-*.rom in " << IMAGEGATE_IPXE_ROMS_DIR << ": run scripts/fetch-debian-boot-fixtures";
  return roms;
}

inline void PutU16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace imagegate::testing
