// Looks up each variable's file by name, so an efivarfs directory with hundreds of other
// variables costs a handful of opens.
#include "efivars_directory.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "database_input.hpp"
#include "driver/include/guids.hpp"

namespace imagegate {
namespace {

constexpr size_t ATTRIBUTES_SIZE = 4;

// Reads one variable's file; a missing file leaves variable empty and is not an error.
bool ReadVariableFile(const std::filesystem::path& path, bool isDatabase, std::optional<EfivarsVariable>* variable,
                      std::string* error) {
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(path, code);
  if (status.type() == std::filesystem::file_type::not_found) return true;
  if (code) {
    *error = path.string() + ": " + code.message();
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = path.string() + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    *error = path.string() + ": cannot be read";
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
    const std::string problem = SignatureListsProblem(read.data.data(), read.data.size(), ATTRIBUTES_SIZE);
    if (!problem.empty()) {
      *error = path.string() + ": " + problem;
      return false;
    }
  }
  *variable = std::move(read);
  return true;
}

}  // namespace

std::string EfivarsFileName(const std::string& name, const EFI_GUID& vendor) {
  // Room for 36 characters, 32 hex digits and 4 dashes, plus the terminator. Data1 to Data3 are
  // printed as numbers and Data4 byte by byte, its first two bytes forming the fourth group.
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

bool ReadEfivarsDirectory(const std::string& directory, EfivarsContents* contents, std::string* error) {
  *contents = EfivarsContents{};
  std::error_code code;
  if (!std::filesystem::is_directory(directory, code)) {
    *error = directory + ": " + (code ? code.message() : std::string("not a directory"));
    return false;
  }
  struct Wanted {
    const char* name;
    const EFI_GUID* vendor;
    bool isDatabase;
    std::optional<EfivarsVariable>* variable;
  };
  const Wanted wanted[] = {
      {"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &contents->db},
      {"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &contents->dbx},
      {"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &contents->dbt},
      {"SecureBoot", &EFI_GLOBAL_VARIABLE, false, &contents->secureBoot},
      {"AuditMode", &EFI_GLOBAL_VARIABLE, false, &contents->auditMode},
      {"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, false, &contents->secureBootSetup},
  };
  for (const Wanted& variable : wanted) {
    const std::filesystem::path path = std::filesystem::path(directory) / EfivarsFileName(variable.name, *variable.vendor);
    if (!ReadVariableFile(path, variable.isDatabase, variable.variable, error)) return false;
  }
  return true;
}

}  // namespace imagegate
