// SPDX-License-Identifier: MIT
// Arbitrary bytes as the platform's ROM layout, from each of its three sources: the first byte
// picks the configuration table, the GUID HOB, the layout file in the driver's own volume or the
// layout file in another volume; the rest is the record or section. Each buffer is exactly as
// long as the record says, so a copy that leaves it is caught. A fresh platform per input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/include/guids.hpp"
#include "driver/origin/rom_layout.hpp"
#include "platform/dxe/firmware.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "platform/dxe/hob_list_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t source = data[0] % 4;
  std::vector<uint8_t> bytes(data + 1, data + size);
  imagegate::Firmware firmware;
  imagegate::FirmwareVolumeDouble volume({});
  switch (source) {
    case 0: {
      // A configuration table is trusted to be HobLength bytes long: make it so.
      if (bytes.size() < 4 || bytes.size() > 0xFFFF) return 0;
      const auto length = static_cast<uint16_t>(bytes.size());
      std::memcpy(bytes.data() + 2, &length, sizeof length);
      firmware.InstallConfigurationTable(RomLayoutGuid, bytes.data());
      break;
    }
    case 1:
      if (bytes.size() > 0xFFFF - sizeof(EFI_HOB_GUID_TYPE)) return 0;
      firmware.SetHobList(imagegate::HobListBuilder().AddGuidHob(RomLayoutGuid, bytes));
      break;
    default:
      volume.AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, bytes);
      volume.Install(firmware);
      if (source == 2) firmware.DriverLoadedImage().DeviceHandle = volume.Handle();
      break;
  }
  firmware.StartDriver(imagegate::LinkedDriver());

  // Every area copied lies inside the array, and every look-up stays within it.
  if (RomAreaTable.Areas != nullptr) {
    if (RomAreaTable.AreaRecordSize < sizeof(RomArea)) std::abort();
    const auto span = static_cast<uint64_t>(RomAreaTable.AreaEnd - RomAreaTable.Areas);
    if (span % RomAreaTable.AreaRecordSize != 0) std::abort();
    for (uint64_t at = 0; at < span; at += RomAreaTable.AreaRecordSize) {
      EFI_GUID name;
      std::memcpy(&name, RomAreaTable.Areas + at, sizeof name);
      const RomArea* found = FindRomArea(&name);
      if (found == nullptr) std::abort();
    }
  }
  EFI_GUID absent = {};
  FindRomArea(&absent);
  if (!firmware.Misuse().empty()) std::abort();
  return 0;
}
