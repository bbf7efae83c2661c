// SPDX-License-Identifier: MIT
// The ROMs are read by the same reader `imagegate roms` uses, which enables each ROM on sysfs
// for the read; what it read is written as it is.
#include <algorithm>
#include <cctype>

#include "collect_sources.hpp"
#include "platform/inputs/input_file.hpp"
#include "platform/inputs/pci_rom_devices.hpp"

namespace imagegate {
namespace {

// domain:bus:device.function in hex, as the kernel names a PCI device's folder: a name that
// could climb out of roms/ is not one.
bool IsPciAddress(const std::string& address) {
  return !address.empty() && address.front() != '.' && std::all_of(address.begin(), address.end(), [](unsigned char c) {
    return std::isxdigit(c) != 0 || c == ':' || c == '.';
  });
}

}  // namespace

void CollectRoms(const std::string& sysfs, CollectRun* run) {
  const std::string devices = sysfs + "/bus/pci/devices";
  if (InputMissing(devices)) {
    run->passedOver.push_back({devices, "No such file or directory: no PCI device's ROM is copied"});
    return;
  }
  std::vector<PciRomDevice> found;
  std::string error;
  if (!ReadPciRomDevices(sysfs, &found, &error)) {
    run->unreadable.push_back({devices, error});
    return;
  }
  for (const PciRomDevice& device : found) {
    const std::string rom = devices + "/" + device.address + "/rom";
    if (!IsPciAddress(device.address)) {
      run->passedOver.push_back({rom, "the folder's name is not a PCI address"});
    } else if (!device.problem.empty()) {
      run->unreadable.push_back({rom, device.problem});
    } else if (std::string reason; !run->folder.Write("roms/" + device.address + ".rom", device.rom, &reason)) {
      run->unwritable = reason;
      return;
    }
  }
}

}  // namespace imagegate
