// SPDX-License-Identifier: MIT
// Node layouts as the UEFI Specification's device path chapter gives them.
#include "device_paths.hpp"

#include <cstring>

namespace imagegate::paths {

namespace {

template <typename T>
void Put(PathBytes& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

void PutGuid(PathBytes& out, const EFI_GUID& guid) { Put(out, guid); }

}  // namespace

PathBytes NodeOf(UINT8 type, UINT8 subType, const PathBytes& data) {
  const auto length = static_cast<UINT16>(4 + data.size());
  PathBytes node = {type, subType, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
  node.insert(node.end(), data.begin(), data.end());
  return node;
}

PathBytes Join(std::initializer_list<PathBytes> nodes) {
  PathBytes path;
  for (const PathBytes& node : nodes) path.insert(path.end(), node.begin(), node.end());
  return path;
}

PathBytes Prefix(const PathBytes& path) {
  PathBytes prefix;
  size_t at = 0;
  while (at + 4 <= path.size()) {
    const size_t length = path[at + 2] | (path[at + 3] << 8);
    if (path[at] == END_DEVICE_PATH_TYPE || length < 4 || at + length > path.size()) break;
    prefix.insert(prefix.end(), path.begin() + static_cast<ptrdiff_t>(at),
                  path.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
  }
  return prefix;
}

PathBytes PciRoot(UINT32 uid) {
  PathBytes data;
  Put<UINT32>(data, 0x0A0341D0);  // EISA PNP0A03
  Put<UINT32>(data, uid);
  return NodeOf(ACPI_DEVICE_PATH, 1, data);
}

PathBytes Pci(UINT8 device, UINT8 function) { return NodeOf(HARDWARE_DEVICE_PATH, 1, {function, device}); }

PathBytes Usb(UINT8 port, UINT8 interface) { return NodeOf(MESSAGING_DEVICE_PATH, 5, {port, interface}); }

PathBytes Sata(UINT16 hbaPort, UINT16 multiplierPort, UINT16 lun) {
  PathBytes data;
  Put(data, hbaPort);
  Put(data, multiplierPort);
  Put(data, lun);
  return NodeOf(MESSAGING_DEVICE_PATH, 0x12, data);
}

PathBytes HardDrive(UINT32 partition, UINT64 start, UINT64 size, UINT8 signatureSeed) {
  PathBytes data;
  Put(data, partition);
  Put(data, start);
  Put(data, size);
  for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(signatureSeed + i));
  data.push_back(2);  // GPT partition format
  data.push_back(2);  // GUID signature
  return NodeOf(MEDIA_DEVICE_PATH, 1, data);
}

PathBytes FilePath(const std::u16string& name) {
  PathBytes data;
  for (char16_t c : name) Put<UINT16>(data, c);
  Put<UINT16>(data, 0);
  return NodeOf(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
}

PathBytes RelativeOffset(UINT64 start, UINT64 end) {
  PathBytes data;
  Put<UINT32>(data, 0);
  Put(data, start);
  Put(data, end);
  return NodeOf(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, data);
}

PathBytes MacAddress(const std::vector<uint8_t>& mac, UINT8 interfaceType) {
  PathBytes data(32, 0);
  std::memcpy(data.data(), mac.data(), mac.size() < 32 ? mac.size() : 32);
  data.push_back(interfaceType);
  return NodeOf(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, data);
}

PathBytes Ipv4() {
  // Addresses 0 (from DHCP), ports 0, protocol UDP, dynamic; gateway and mask 0.
  PathBytes data(23, 0);
  data[12] = 17;
  return NodeOf(MESSAGING_DEVICE_PATH, 0x0C, data);
}

PathBytes FirmwareVolume(const EFI_GUID& name) {
  PathBytes data;
  PutGuid(data, name);
  return NodeOf(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, data);
}

PathBytes FirmwareFile(const EFI_GUID& name) {
  PathBytes data;
  PutGuid(data, name);
  return NodeOf(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, data);
}

PathBytes MemoryMapped(UINT64 start, UINT64 end, UINT32 memoryType) {
  PathBytes data;
  Put(data, memoryType);
  Put(data, start);
  Put(data, end);
  return NodeOf(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, data);
}

PathBytes MediaVendor(const EFI_GUID& vendor, const PathBytes& extra) {
  PathBytes data;
  PutGuid(data, vendor);
  data.insert(data.end(), extra.begin(), extra.end());
  return NodeOf(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, data);
}

PathBytes End() { return NodeOf(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }

// A further unit of a kind sits on the next port, so that each has its own path.
PathBytes UsbDisk(UINT8 unit) { return Join({PciRoot(), Pci(0x14, 0), Usb(static_cast<UINT8>(3 + unit)), End()}); }
PathBytes UsbDiskPartition(UINT8 unit) { return Join({Prefix(UsbDisk(unit)), HardDrive(1, 0x800, 0x32000, 0x10), End()}); }
PathBytes UsbDiskFile(const std::u16string& file) { return Join({Prefix(UsbDiskPartition()), FilePath(file), End()}); }

PathBytes SataDisk(UINT8 unit) { return Join({PciRoot(), Pci(0x17, 0), Sata(unit), End()}); }
PathBytes SataDiskPartition(UINT8 unit) { return Join({Prefix(SataDisk(unit)), HardDrive(2, 0x100800, 0x3A000000, 0x40), End()}); }
PathBytes SataDiskFile(const std::u16string& file) {
  return Join({Prefix(SataDiskPartition()), FilePath(file), End()});
}

PathBytes PciDevice(UINT8 device) { return Join({PciRoot(), Pci(0x01, 0), Pci(device, 0), End()}); }
PathBytes PciOptionRom(UINT8 device, UINT64 romStart, UINT64 romEnd) {
  return Join({Prefix(PciDevice(device)), RelativeOffset(romStart, romEnd), End()});
}

PathBytes NetworkAdapter(UINT8 unit) {
  const auto last = static_cast<uint8_t>(0x56 + unit);
  return Join({PciRoot(), Pci(0x1F, 6), MacAddress({0x52, 0x54, 0x00, 0x12, 0x34, last}), End()});
}
PathBytes NetworkBoot(UINT8 unit) { return Join({Prefix(NetworkAdapter(unit)), Ipv4(), End()}); }

PathBytes FirmwareVolumeFile(const EFI_GUID& volume, const EFI_GUID& file) {
  return Join({FirmwareVolume(volume), FirmwareFile(file), End()});
}

}  // namespace imagegate::paths
