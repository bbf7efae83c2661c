// SPDX-License-Identifier: MIT
// The machine's boot entries for `imagegate impact`: BootOrder, each Boot#### load option
// (EFI_LOAD_OPTION, UEFI Specification) and BootCurrent, read from an efivarfs directory, and
// each entry's file path found in the ESP directories as FAT finds it, without regard to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagegate {

struct BootEntry {
  uint16_t number = 0;
  std::string description;
  std::vector<uint8_t> devicePath;  // the whole FilePathList, empty when it is unreadable
  std::string filePath;             // the file-path nodes joined, as UTF-8; empty when there is none
  std::string problem;              // why the option cannot be used, or empty
};

struct BootEntries {
  std::vector<BootEntry> entries;  // in BootOrder's order
  std::optional<uint16_t> current;
};

// A variable of EFI_GLOBAL_VARIABLE (KEK, BootOrder, ...) from an efivarfs directory, without
// its attribute bytes; empty when there is no file, and then error says why when one is there
// but cannot be read.
std::optional<std::vector<uint8_t>> ReadGlobalVariable(const std::string& efivars, const std::string& name,
                                                       std::string* error);

// "Boot0001" for 1.
std::string BootVariableName(uint16_t number);

// Decodes one EFI_LOAD_OPTION. An option that does not hold together keeps its number and says
// why in problem.
BootEntry DecodeLoadOption(uint16_t number, const std::vector<uint8_t>& data);

// Reads the directory's BootOrder, its Boot#### options and BootCurrent. No BootOrder is no
// entries. false with a message when a file is there but unreadable or BootOrder is an odd size.
bool ReadBootEntries(const std::string& efivars, BootEntries* boot, std::string* error);

// Where a path such as \EFI\BOOT\BOOTX64.EFI leads in one ESP directory, matching each component
// without regard to ASCII case: the file; or none, with unreadable naming the folder on the way
// that could not be listed and why; or neither, when there is no such file.
struct EspLookup {
  std::optional<std::string> file;
  std::string unreadable;
};
EspLookup ResolveOnEsp(const std::string& esp, const std::string& filePath);

}  // namespace imagegate
