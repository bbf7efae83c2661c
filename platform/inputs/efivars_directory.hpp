// SPDX-License-Identifier: MIT
// Reads the Secure Boot variables from an efivarfs directory (such as /sys/firmware/efi/efivars),
// where each variable is a file "Name-vendorguid" holding 4 attribute bytes and then its data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/include/uefi_types.hpp"
#include "driver/verify/verification_settings.hpp"

namespace imagegate {

struct EfivarsVariable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// Each member is empty when the directory has no file for the variable.
struct EfivarsContents {
  std::optional<EfivarsVariable> db;
  std::optional<EfivarsVariable> dbx;
  std::optional<EfivarsVariable> dbt;
  std::optional<EfivarsVariable> secureBoot;
  std::optional<EfivarsVariable> auditMode;
  std::optional<EfivarsVariable> secureBootSetup;
};

// The efivarfs file name of a variable: Name, a dash, and the vendor GUID in lower case.
std::string EfivarsFileName(const std::string& name, const EFI_GUID& vendor);

// Reads one variable's file, Name-vendorguid in directory; a missing file leaves variable empty.
// False with a message naming the file when it cannot be read or is shorter than 4 bytes, or,
// for a database, when its data is not well formed signature lists.
bool ReadEfivarsVariable(const std::string& directory, const std::string& name, const EFI_GUID& vendor,
                         bool isDatabase, std::optional<EfivarsVariable>* variable, std::string* error);

// Whether a name is "Name-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", as efivarfs names every variable.
bool IsEfivarfsName(const std::string& name);

// Why a directory is not a machine's variables, or "": it must be a directory that can be
// listed, hold a file named as efivarfs names variables, and hold SecureBoot or SetupMode.
std::string EfivarsDirectoryProblem(const std::string& directory);

// Reads the six variables, from a directory EfivarsDirectoryProblem accepts. Returns false with a message naming the directory or the file when
// the directory is refused, a file is shorter than its 4 attribute bytes, or a database's
// data is not well formed signature lists.
bool ReadEfivarsDirectory(const std::string& directory, EfivarsContents* contents, std::string* error);

// One variable a reader wants from a machine's directory, and where to put it.
struct WantedVariable {
  const char* name;
  const EFI_GUID* vendor;
  bool isDatabase;
  std::optional<EfivarsVariable>* variable;
};

// Reads each wanted variable (ReadEfivarsVariable), from a directory EfivarsDirectoryProblem
// accepts; false with the first problem.
bool ReadWantedVariables(const std::string& directory, std::span<const WantedVariable> wanted, std::string* error);

}  // namespace imagegate
