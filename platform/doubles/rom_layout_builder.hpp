// SPDX-License-Identifier: MIT
// Builds the platform's ROM layout for scenarios, in each form the driver reads: the record
// (configuration table or GUID HOB) and the "ROML" section of the layout file.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/include/rom_layout_records.hpp"

namespace imagegate {

struct RomAreaSpec {
  EFI_GUID name;
  UINT64 base;
  UINT32 length;
  UINT32 attributes;
};

// The whole record, HOB header included, with 48-byte entries as the driver builds them.
std::vector<uint8_t> RomLayoutRecord(const std::vector<RomAreaSpec>& areas, UINT32 layoutInfo = 1);
// The record without its 24-byte HOB header: the data of a GUID HOB named RomLayoutGuid.
std::vector<uint8_t> RomLayoutHobData(const std::vector<RomAreaSpec>& areas, UINT32 layoutInfo = 1);
// The layout file's section data.
std::vector<uint8_t> RomLayoutFileSection(const std::vector<RomAreaSpec>& areas, UINT32 layoutInfo = 1);
// One 40-byte area record.
std::vector<uint8_t> RomAreaBytes(const RomAreaSpec& area);

}  // namespace imagegate
