// SPDX-License-Identifier: MIT
#include "secure_boot_files.hpp"

#include "database_input.hpp"
#include "driver/include/guids.hpp"
#include "input_file.hpp"

namespace imagegate {

bool ReadSecureBootState(const std::string& directory, SecureBootState* state, std::string* error) {
  *state = SecureBootState{};
  const WantedVariable wanted[] = {
      {"PK", &EFI_GLOBAL_VARIABLE, true, &state->pk},
      {"KEK", &EFI_GLOBAL_VARIABLE, true, &state->kek},
      {"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &state->db},
      {"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &state->dbx},
      {"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, &state->dbt},
      {"SetupMode", &EFI_GLOBAL_VARIABLE, false, &state->setupMode},
  };
  return ReadWantedVariables(directory, wanted, error);
}

bool ReadAuthenticatedUpdate(const std::string& path, AuthenticatedUpdate* update, std::string* error) {
  *update = AuthenticatedUpdate{};
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile(path, InputKind::Database, &bytes, &reason)) {
    *error = path + ": " + reason;
    return false;
  }
  DatabaseInput input;
  if (!ParseDatabaseInput(path, bytes, &input, error)) return false;
  if (input.format == DatabaseInputFormat::SignatureLists) {
    update->payload = std::move(input.value);
    return true;
  }
  if (input.format != DatabaseInputFormat::Authenticated) {
    *error = path + " is " + DatabaseInputFormatName(input.format) +
             ", not an EFI_VARIABLE_AUTHENTICATION_2 update or signature lists";
    return false;
  }
  // The reader found the lists after the authentication; what comes before them is it.
  const size_t authenticationSize = bytes.size() - input.value.size();
  update->authentication.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(authenticationSize));
  update->payload = std::move(input.value);
  return true;
}

}  // namespace imagegate
