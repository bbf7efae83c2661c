// SPDX-License-Identifier: MIT
// The PCI devices of a machine that have an expansion ROM, as sysfs shows them: every
// DIR/bus/pci/devices/ADDRESS/ with a "rom" file, its ids and class from the "vendor", "device"
// and "class" files, and the ROM's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagegate {

struct PciRomDevice {
  std::string address;  // the directory's name: domain:bus:device.function, "0000:00:02.0"
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint32_t classCode = 0;  // base class, subclass and programming interface, high to low byte
  std::string problem;     // why the ids or the ROM could not be read; empty when rom holds it
  std::vector<uint8_t> rom;
};

// The devices with a "rom" file under sysfs, by address. On sysfs itself the kernel shows a
// ROM only while it is enabled: "1" is written to the file before it is read and "0" after,
// which needs root; a copy of the tree elsewhere is only read. A device whose files cannot be
// read is listed with its problem. False with error when DIR/bus/pci/devices cannot be listed.
bool ReadPciRomDevices(const std::string& sysfs, std::vector<PciRomDevice>* devices, std::string* error);

}  // namespace imagegate
