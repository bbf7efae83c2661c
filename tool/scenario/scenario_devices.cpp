// SPDX-License-Identifier: MIT
// The devices of a scenario's platform, and the path and bytes of what a step loads from them.
#include <map>

#include "platform/doubles/device_paths.hpp"
#include "scenario_platform.hpp"

namespace imagegate::scenario {

namespace {

// Each further device of a type takes the next port or PCI device number, and those stop at 31.
constexpr UINT8 kMostDevicesOfAType = 24;

}  // namespace

void BuildDevices(ScenarioPlatform& platform, const json& devices, const ScenarioFileSource& files) {
  UINT8 pciNumber = 2;
  std::map<std::string, UINT8> units;
  for (const json& spec : devices) {
    OnlyMembers(spec, {"name", "type", "files", "removable", "image", "embedded"}, "a device");
    auto device = std::make_unique<Device>();
    device->name = Text(spec, "name", "a device");
    device->type = Text(spec, "type", "device \"" + device->name + "\"");
    for (const auto& other : platform.devicesByName) {
      if (other->name == device->name) Fail("two devices are named \"" + device->name + "\"");
    }
    if (units[device->type] == kMostDevicesOfAType) Fail("more than " + std::to_string(kMostDevicesOfAType) + " devices of type " + device->type);
    device->unit = units[device->type]++;
    if (device->type == "usb-disk" || device->type == "sata-disk") {
      const bool usb = device->type == "usb-disk";
      // The whole disk and its partition, each with Block I/O, as a disk driver publishes them.
      device->handlePath = usb ? paths::UsbDiskPartition(device->unit) : paths::SataDiskPartition(device->unit);
      const bool removable = Flag(spec, "removable", usb);
      platform.devices.AddBlockDevice(usb ? paths::UsbDisk(device->unit) : paths::SataDisk(device->unit), removable);
      platform.devices.AddBlockDevice(device->handlePath, removable);
      const json diskFiles = spec.value("files", json::object());
      for (const auto& [file, image] : diskFiles.items()) {
        if (!image.is_string()) Fail("device \"" + device->name + "\": a file's value names its image");
        device->files[file] = ReadScenarioFile(files, image.get<std::string>());
      }
    } else if (device->type == "option-rom") {
      device->pciDevice = pciNumber++;
      device->handlePath = paths::PciDevice(device->pciDevice);
      platform.devices.AddPciDevice(device->handlePath, Flag(spec, "embedded", false) ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | 1 : 1);
      device->image = ReadScenarioFile(files, Text(spec, "image", "option ROM \"" + device->name + "\""));
    } else if (device->type == "network") {
      device->handlePath = paths::NetworkAdapter(device->unit);
      platform.devices.AddPath(device->handlePath);
      device->image = ReadScenarioFile(files, Text(spec, "image", "network device \"" + device->name + "\""));
    } else {
      Fail("device \"" + device->name + "\" has an unknown type \"" + device->type +
           "\" (usb-disk, sata-disk, option-rom or network)");
    }
    platform.devicesByName.push_back(std::move(device));
  }
}

Target TargetOf(ScenarioPlatform& platform, const json& step) {
  Target target;
  if (step.contains("volume")) {
    Volume& volume = platform.FindVolume(Text(step, "volume", "the step"));
    const std::string file = Text(step, "file", "a load from a volume");
    const auto found = volume.files.find(file);
    if (found == volume.files.end()) Fail("volume \"" + volume.name + "\" has no file \"" + file + "\"");
    target.path = paths::Join({paths::Prefix(volume.path), paths::FirmwareFile(found->second.first), paths::End()});
    target.image = found->second.second;
    target.what = file + " from volume " + volume.name;
  } else {
    Device& device = platform.FindDevice(Text(step, "device", "a load (it names a \"device\" or a \"volume\")"));
    if (device.type == "option-rom") {
      target.path = paths::PciOptionRom(device.pciDevice);
      target.image = device.image;
      target.what = "the option ROM of " + device.name;
    } else if (device.type == "network") {
      target.path = paths::NetworkBoot(device.unit);
      target.image = device.image;
      target.what = "the network boot image of " + device.name;
    } else {
      const std::string file = Text(step, "file", "a load from a disk");
      target.path = paths::Join({paths::Prefix(device.handlePath), paths::FilePath(Utf16Text(file)), paths::End()});
      const auto found = device.files.find(file);
      if (found != device.files.end()) target.image = found->second;
      target.hasImage = found != device.files.end();
      target.what = file + " from " + device.name;
      if (!target.hasImage && step.value("do", "") == "load") Fail("device \"" + device.name + "\" has no file \"" + file + "\"");
      return target;
    }
  }
  target.hasImage = true;
  return target;
}

}  // namespace imagegate::scenario
