// SPDX-License-Identifier: MIT
// Realistic device paths for scenarios: the nodes firmware builds for PCI, USB and SATA disks,
// partitions, files, option ROMs, network boot and firmware files, and whole paths from them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/include/device_path_node.hpp"

namespace imagegate::paths {

using PathBytes = std::vector<uint8_t>;

PathBytes NodeOf(UINT8 type, UINT8 subType, const PathBytes& data = {});
PathBytes Join(std::initializer_list<PathBytes> nodes);
// The nodes of `path` without its end node, to be joined with further nodes.
PathBytes Prefix(const PathBytes& path);

PathBytes PciRoot(UINT32 uid = 0);
PathBytes Pci(UINT8 device, UINT8 function);
PathBytes Usb(UINT8 port, UINT8 interface = 0);
PathBytes Sata(UINT16 hbaPort, UINT16 multiplierPort = 0xFFFF, UINT16 lun = 0);
// A GPT partition.
PathBytes HardDrive(UINT32 partition, UINT64 start, UINT64 size, UINT8 signatureSeed);
PathBytes FilePath(const std::u16string& name);
PathBytes RelativeOffset(UINT64 start, UINT64 end);
PathBytes MacAddress(const std::vector<uint8_t>& mac, UINT8 interfaceType = 1);
PathBytes Ipv4();
PathBytes FirmwareVolume(const EFI_GUID& name);
PathBytes FirmwareFile(const EFI_GUID& name);
PathBytes MemoryMapped(UINT64 start, UINT64 end, UINT32 memoryType = 11);
PathBytes MediaVendor(const EFI_GUID& vendor, const PathBytes& data = {});
PathBytes End();

// Handles' own paths and the image paths below them.
PathBytes UsbDisk(UINT8 unit = 0);
PathBytes UsbDiskPartition(UINT8 unit = 0);
PathBytes UsbDiskFile(const std::u16string& file = u"\\EFI\\BOOT\\BOOTX64.EFI");
PathBytes SataDisk(UINT8 unit = 0);
PathBytes SataDiskPartition(UINT8 unit = 0);
PathBytes SataDiskFile(const std::u16string& file = u"\\EFI\\BOOT\\BOOTX64.EFI");
PathBytes PciDevice(UINT8 device = 2);
PathBytes PciOptionRom(UINT8 device = 2, UINT64 romStart = 0, UINT64 romEnd = 0xFFFF);
PathBytes NetworkAdapter(UINT8 unit = 0);
PathBytes NetworkBoot(UINT8 unit = 0);
PathBytes FirmwareVolumeFile(const EFI_GUID& volume, const EFI_GUID& file);

}  // namespace imagegate::paths
