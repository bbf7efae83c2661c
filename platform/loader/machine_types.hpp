// SPDX-License-Identifier: MIT
// The machine types of the COFF file header, by name, and what the image loader of an x86-64
// firmware does with each: it starts x64 images itself, EBC images only through an EBC
// interpreter, IA32 images only through a compatibility loader that emulates them, and no others.
#pragma once

#include <cstdint>
#include <string>

#include "platform/inputs/hex_text.hpp"

namespace imagegate {

enum class X64FirmwareLoad { Starts, OnlyWithEbcInterpreter, OnlyWithCompatibilityLoader, Never };

struct MachineType {
  uint16_t value;
  const char* name;
  X64FirmwareLoad load;
};

inline constexpr MachineType MACHINE_TYPES[] = {
    {0x8664, "x64", X64FirmwareLoad::Starts},
    {0x014C, "ia32", X64FirmwareLoad::OnlyWithCompatibilityLoader},
    {0x0EBC, "ebc", X64FirmwareLoad::OnlyWithEbcInterpreter},
    {0xAA64, "arm64", X64FirmwareLoad::Never},
    {0x01C2, "arm", X64FirmwareLoad::Never},
    {0x01C4, "arm", X64FirmwareLoad::Never},
    {0x0200, "ia64", X64FirmwareLoad::Never},
    {0x5032, "riscv32", X64FirmwareLoad::Never},
    {0x5064, "riscv64", X64FirmwareLoad::Never},
    {0x5128, "riscv128", X64FirmwareLoad::Never},
    {0x6232, "loongarch32", X64FirmwareLoad::Never},
    {0x6264, "loongarch64", X64FirmwareLoad::Never},
};

inline X64FirmwareLoad LoadOnX64Firmware(uint16_t machine) {
  for (const MachineType& type : MACHINE_TYPES) {
    if (type.value == machine) return type.load;
  }
  return X64FirmwareLoad::Never;
}

// "arm64", or the number for a type without a name.
inline std::string MachineName(uint16_t machine) {
  for (const MachineType& type : MACHINE_TYPES) {
    if (type.value == machine) return type.name;
  }
  return HexText(machine);
}

// "arm64 (0xAA64)", or the bare number for a type without a name.
inline std::string MachineText(uint16_t machine) {
  const std::string name = MachineName(machine);
  return name.rfind("0x", 0) == 0 ? name : name + " (" + HexText(machine) + ")";
}

}  // namespace imagegate
