// SPDX-License-Identifier: MIT
// Every file is read through the input layer; the only write is the enable switch of a real
// sysfs "rom" file, told apart from a copy by the file system it lies on.
#include "pci_rom_devices.hpp"

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "input_file.hpp"

namespace imagegate {
namespace {

constexpr long SYSFS_MAGIC = 0x62656572;  // statfs f_type of sysfs (linux/magic.h)

bool OnSysfs(const std::string& path) {
  struct statfs status {};
  return statfs(path.c_str(), &status) == 0 && status.f_type == SYSFS_MAGIC;
}

// An attribute as the kernel prints it, "0x8086\n", of at most maxDigits hex digits.
bool ReadHexAttribute(const std::string& directory, const char* name, size_t maxDigits, uint32_t* value,
                      std::string* error) {
  const std::string path = directory + "/" + name;
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile(path, InputKind::SysfsAttribute, &bytes, &reason)) {
    *error = path + ": " + reason;
    return false;
  }
  std::string text(bytes.begin(), bytes.end());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const bool hex = text.size() > 2 && text.size() - 2 <= maxDigits && text.compare(0, 2, "0x") == 0 &&
                   std::all_of(text.begin() + 2, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!hex) {
    *error = path + ": not a hex number of at most " + std::to_string(maxDigits) + " digits (0x...)";
    return false;
  }
  *value = static_cast<uint32_t>(std::stoul(text.substr(2), nullptr, 16));
  return true;
}

bool WriteSwitch(const std::string& rom, const char* value, std::string* error) {
  std::string reason;
  if (WriteOutputFile(rom, std::vector<uint8_t>{static_cast<uint8_t>(value[0])}, &reason)) return true;
  *error = rom + ": " + reason;
  return false;
}

// The ROM's bytes; on sysfs enabled for the read and disabled again even when the read fails.
bool ReadRom(const std::string& rom, std::vector<uint8_t>* bytes, std::string* error) {
  std::string reason;
  if (!OnSysfs(rom)) {
    if (ReadInputFile(rom, InputKind::PciRom, bytes, &reason)) return true;
    *error = rom + ": " + reason;
    return false;
  }
  if (geteuid() != 0) {
    *error = rom + ": reading a device's ROM needs root";
    return false;
  }
  if (!WriteSwitch(rom, "1", error)) return false;
  const bool read = ReadInputFile(rom, InputKind::PciRom, bytes, &reason);
  if (!read) *error = rom + ": " + reason;
  std::string disableError;
  if (!WriteSwitch(rom, "0", &disableError) && read) {
    *error = disableError;
    return false;
  }
  return read;
}

}  // namespace

bool ReadPciRomDevices(const std::string& sysfs, std::vector<PciRomDevice>* devices, std::string* error) {
  const std::string root = sysfs + "/bus/pci/devices";
  std::vector<std::string> addresses;
  std::error_code code;
  for (std::filesystem::directory_iterator it(root, code), end; !code && it != end; it.increment(code)) {
    addresses.push_back(it->path().filename().string());
  }
  if (code) {
    *error = root + ": " + code.message();
    return false;
  }
  std::sort(addresses.begin(), addresses.end());
  devices->clear();
  for (const std::string& address : addresses) {
    const std::string directory = root + "/" + address;
    if (InputMissing(directory + "/rom")) continue;
    PciRomDevice device;
    device.address = address;
    uint32_t vendor = 0, id = 0;
    if (ReadHexAttribute(directory, "vendor", 4, &vendor, &device.problem) &&
        ReadHexAttribute(directory, "device", 4, &id, &device.problem) &&
        ReadHexAttribute(directory, "class", 6, &device.classCode, &device.problem)) {
      device.vendorId = static_cast<uint16_t>(vendor);
      device.deviceId = static_cast<uint16_t>(id);
      ReadRom(directory + "/rom", &device.rom, &device.problem);
    }
    devices->push_back(std::move(device));
  }
  return true;
}

}  // namespace imagegate
