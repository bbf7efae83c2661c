// SPDX-License-Identifier: MIT
// Looks up each variable's file by name, so an efivarfs directory with hundreds of other
// variables costs a handful of opens.
#include "efivars_directory.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "database_input.hpp"
#include "driver/include/guids.hpp"
#include "input_file.hpp"

namespace imagegate {
namespace {

constexpr size_t ATTRIBUTES_SIZE = 4;

// Reads one variable's file; a missing file leaves variable empty and is not an error.
bool ReadVariableFile(const std::filesystem::path& path, bool isDatabase, std::optional<EfivarsVariable>* variable,
                      std::string* error) {
  if (InputMissing(path.string())) return true;
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile(path.string(), isDatabase ? InputKind::Database : InputKind::Variable, &bytes, &reason)) {
    *error = path.string() + ": " + reason;
    return false;
  }
  if (bytes.size() < ATTRIBUTES_SIZE) {
    *error = path.string() + ": " + std::to_string(bytes.size()) +
             " bytes are too few for an efivarfs variable's 4 attribute bytes";
    return false;
  }
  EfivarsVariable read;
  std::memcpy(&read.attributes, bytes.data(), ATTRIBUTES_SIZE);
  read.data.assign(bytes.begin() + ATTRIBUTES_SIZE, bytes.end());
  if (isDatabase) {
    const std::string problem = SignatureListsProblem(read.data.data(), read.data.size(), ATTRIBUTES_SIZE,
                                                      SignatureListsSource::MachineVariable);
    if (!problem.empty()) {
      *error = path.string() + ": " + problem;
      return false;
    }
  }
  *variable = std::move(read);
  return true;
}

// Why a machine may show no efivarfs where it is looked for: the kernel makes the firmware
// directory only on a system booted through UEFI, and efivarfs is mounted inside it.
std::string WhyNoEfivarfs(const std::string& directory) {
  const std::filesystem::path firmware = std::filesystem::path(directory).lexically_normal().parent_path();
  std::error_code code;
  if (!firmware.empty() && !std::filesystem::is_directory(firmware, code)) {
    return " (and no " + firmware.string() + " either: the system was not booted through UEFI)";
  }
  return " (efivarfs is not mounted: mount -t efivarfs efivarfs " + directory + ")";
}

}  // namespace

std::string EfivarsFileName(const std::string& name, const EFI_GUID& vendor) {
  char guid[40];
  std::snprintf(guid, sizeof guid, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", vendor.Data1, vendor.Data2,
                vendor.Data3, vendor.Data4[0], vendor.Data4[1], vendor.Data4[2], vendor.Data4[3], vendor.Data4[4],
                vendor.Data4[5], vendor.Data4[6], vendor.Data4[7]);
  return name + "-" + guid;
}

bool ReadEfivarsVariable(const std::string& directory, const std::string& name, const EFI_GUID& vendor,
                         bool isDatabase, std::optional<EfivarsVariable>* variable, std::string* error) {
  *variable = std::nullopt;
  return ReadVariableFile(std::filesystem::path(directory) / EfivarsFileName(name, vendor), isDatabase, variable, error);
}

bool IsEfivarfsName(const std::string& name) {
  constexpr size_t GUID_TEXT_SIZE = 36;
  if (name.size() < GUID_TEXT_SIZE + 2 || name[name.size() - GUID_TEXT_SIZE - 1] != '-') return false;
  const std::string guid = name.substr(name.size() - GUID_TEXT_SIZE);
  for (size_t index = 0; index < guid.size(); ++index) {
    const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    if (dash ? guid[index] != '-' : !std::isxdigit(static_cast<unsigned char>(guid[index]))) return false;
  }
  return true;
}

std::string EfivarsDirectoryProblem(const std::string& directory) {
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(directory, code);
  if (status.type() == std::filesystem::file_type::not_found) {
    return directory + ": No such file or directory" + WhyNoEfivarfs(directory);
  }
  if (code) return directory + ": " + code.message();
  if (status.type() != std::filesystem::file_type::directory) return directory + ": Not a directory";
  std::filesystem::directory_iterator entries(directory, code);
  if (code) return directory + ": cannot be listed: " + code.message();
  bool any = false, named = false;
  for (auto end = std::filesystem::directory_iterator(); !code && entries != end; entries.increment(code)) {
    any = true;
    if (IsEfivarfsName(entries->path().filename().string())) {
      named = true;
      break;
    }
  }
  if (code) return directory + ": cannot be listed: " + code.message();
  if (!any) return directory + ": empty" + WhyNoEfivarfs(directory);
  if (!named) return directory + ": no file is named Name-GUID as efivarfs names variables";
  // Firmware that supports Secure Boot publishes these two; without either there is no state to
  // read, only a guess.
  for (const char* mode : {"SecureBoot", "SetupMode"}) {
    if (!InputMissing((std::filesystem::path(directory) / EfivarsFileName(mode, EFI_GLOBAL_VARIABLE)).string())) return "";
  }
  return directory + ": holds neither SecureBoot nor SetupMode";
}

bool ReadEfivarsDirectory(const std::string& directory, EfivarsContents* contents, std::string* error) {
  *contents = EfivarsContents{};
  const WantedVariable wanted[] = {
      {"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &contents->db},
      {"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &contents->dbx},
      {"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &contents->dbt},
      {"SecureBoot", &EFI_GLOBAL_VARIABLE, false, &contents->secureBoot},
      {"AuditMode", &EFI_GLOBAL_VARIABLE, false, &contents->auditMode},
      {"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, false, &contents->secureBootSetup},
  };
  return ReadWantedVariables(directory, wanted, error);
}

bool ReadWantedVariables(const std::string& directory, std::span<const WantedVariable> wanted, std::string* error) {
  if (const std::string problem = EfivarsDirectoryProblem(directory); !problem.empty()) {
    *error = problem;
    return false;
  }
  for (const WantedVariable& variable : wanted) {
    if (!ReadEfivarsVariable(directory, variable.name, *variable.vendor, variable.isDatabase, variable.variable, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace imagegate
