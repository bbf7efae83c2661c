// SPDX-License-Identifier: MIT
// The platform the origin tests share: a ROM layout in a GUID HOB with a trusted and an
// untrusted area, and names for the volumes and files that live in them.
#pragma once

#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/include/guids.hpp"
#include "driver_fixture.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "platform/dxe/hob_list_builder.hpp"
#include "platform/doubles/rom_layout_builder.hpp"

namespace imagegate::testing {

inline constexpr EFI_GUID kTrustedArea = {0xA0000001, 0x1111, 0x4111, {0x81, 0x11, 0, 0, 0, 0, 0, 1}};
inline constexpr EFI_GUID kPlainArea = {0xA0000002, 0x2222, 0x4222, {0x82, 0x22, 0, 0, 0, 0, 0, 2}};
inline constexpr EFI_GUID kSecondTrustedArea = {0xA0000003, 0x3333, 0x4333, {0x83, 0x33, 0, 0, 0, 0, 0, 3}};
inline constexpr EFI_GUID kNoArea = {0xA0000004, 0x4444, 0x4444, {0x84, 0x44, 0, 0, 0, 0, 0, 4}};
inline constexpr EFI_GUID kChildVolume = {0xA0000005, 0x5555, 0x4555, {0x85, 0x55, 0, 0, 0, 0, 0, 5}};
inline constexpr EFI_GUID kImageFile = {0xF0000001, 0x6666, 0x4666, {0x86, 0x66, 0, 0, 0, 0, 0, 6}};

inline constexpr UINT64 kTrustedBase = 0xFF800000;
inline constexpr UINT32 kTrustedLength = 0x400000;
inline constexpr UINT64 kPlainBase = 0xFF000000;
inline constexpr UINT32 kPlainLength = 0x400000;

inline std::vector<RomAreaSpec> StandardAreas() {
  return {{kTrustedArea, kTrustedBase, kTrustedLength, ROM_AREA_TRUSTED | 0x1},
          {kPlainArea, kPlainBase, kPlainLength, 0x1},
          {kSecondTrustedArea, 0xFFE00000, 0x100000, ROM_AREA_TRUSTED}};
}

inline HobListBuilder StandardLayoutHobs() {
  return HobListBuilder().AddGuidHob(RomLayoutGuid, RomLayoutHobData(StandardAreas()));
}

// A test platform with the standard layout, started, and room for volumes and devices.
class OriginPlatformTest : public PlatformTest {
 protected:
  void SetUp() override {
    firmware->SetHobList(hobs);
    ASSERT_FALSE(EFI_ERROR(StartDriver()));
  }

  FirmwareVolumeDouble& AddVolume(FirmwareVolumeSpec spec) {
    volumes.push_back(std::make_unique<FirmwareVolumeDouble>(std::move(spec)));
    volumes.back()->Install(*firmware);
    return *volumes.back();
  }
  // A volume with this path whose header lies at `address` (0: outside every area).
  EFI_HANDLE AddVolumeAt(const paths::PathBytes& path, EFI_PHYSICAL_ADDRESS address = 0) {
    return AddVolume({.devicePath = path, .physicalAddress = address}).Handle();
  }

  HobListBuilder hobs = StandardLayoutHobs();
  DeviceDoubles devices{*firmware};
  std::vector<std::unique_ptr<FirmwareVolumeDouble>> volumes;
};

}  // namespace imagegate::testing
