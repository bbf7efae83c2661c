// SPDX-License-Identifier: MIT
// ClassifyImageOrigin over arbitrary device paths on a fixed platform: a trusted and an
// untrusted firmware volume, PCI devices with and without an embedded ROM, a removable Block I/O
// disk, a fixed Block I/O 2 disk and a firmware Load File handle. The path is followed by
// end nodes far enough that any node Length lands on one, since the DXE core hands the driver
// only terminated paths; within that, every node is arbitrary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/include/guids.hpp"
#include "driver/origin/image_origin.hpp"
#include "platform/dxe/firmware.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "platform/dxe/hob_list_builder.hpp"
#include "platform/doubles/rom_layout_builder.hpp"

namespace {

constexpr EFI_GUID kTrustedArea = {0x7A1E0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kPlainArea = {0x7A1E0002, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
constexpr EFI_GUID kOtherVolume = {0x7A1E0003, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};

// "7F FF" pairs: at an even offset an end-entire node; at an odd one a node of Length 0x7FFF,
// which lands on an even offset. 64 KiB past the input plus one such step bounds every jump.
constexpr size_t kTailPairs = (0x10000 + 0x8000 + 8) / 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imagegate::paths;
  imagegate::Firmware firmware;
  firmware.SetHobList(imagegate::HobListBuilder().AddGuidHob(
      RomLayoutGuid, imagegate::RomLayoutHobData({{kTrustedArea, 0xFF000000, 0x800000, ROM_AREA_TRUSTED},
                                                  {kPlainArea, 0xFE000000, 0x800000, 0}})));
  firmware.StartDriver(imagegate::LinkedDriver());
  imagegate::FirmwareVolumeDouble trusted(
      {.devicePath = FirmwareVolumeFile(kTrustedArea, kOtherVolume), .physicalAddress = 0xFF000000});
  trusted.Install(firmware);
  imagegate::FirmwareVolumeDouble untrusted({.devicePath = Join({FirmwareVolume(kOtherVolume), End()})});
  untrusted.Install(firmware);
  imagegate::FirmwareVolumeDouble mapped(
      {.devicePath = Join({MemoryMapped(0xFF100000, 0xFF1FFFFF), End()}), .physicalAddress = 0xFF100000});
  mapped.Install(firmware);
  imagegate::DeviceDoubles devices(firmware);
  devices.AddPciDevice(PciDevice(2), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  devices.AddPciDevice(PciDevice(3), 0);
  devices.AddPciDevice(Join({MemoryMapped(0xFF100000, 0xFF1FFFFF), End()}), 0);
  devices.AddBlockDevice(UsbDiskPartition(), true);
  devices.AddBlockDevice(SataDiskPartition(), false, imagegate::BlockProtocols::BlockIo2);
  devices.AddLoadFile(Join({MediaVendor(LoadFileVendorGuid), End()}));
  devices.AddPath(NetworkAdapter());

  // Built once: filling it per input would cost more than the classification under test.
  static const std::vector<uint8_t> tail = [] {
    std::vector<uint8_t> pairs;
    for (size_t i = 0; i < kTailPairs; ++i) pairs.insert(pairs.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE});
    return pairs;
  }();
  std::vector<uint8_t> path(data, data + size);
  path.insert(path.end(), tail.begin(), tail.end());
  const size_t outstanding = firmware.PoolServices().OutstandingCount();
  const ImageOrigin origin = ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()));
  if (origin > ORIGIN_FIXED_MEDIA) std::abort();
  // The classification never allocates, so nothing may be left behind.
  if (firmware.PoolServices().OutstandingCount() != outstanding || !firmware.Misuse().empty()) std::abort();
  return 0;
}
