// SPDX-License-Identifier: MIT
// The machine verify judges under, from its options: the databases of --db, --dbx and --dbt after
// an --efivars directory's, and "SecureBoot", "AuditMode" and "SecureBootSetup" as the options
// override them.
#include "verify_inputs.hpp"

#include <cstring>
#include <sstream>

#include "platform/inputs/database_input.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver/verify/verification_policy.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "tool/judging/machine_variables.hpp"

namespace imagegate {
namespace {

using Bytes = std::vector<uint8_t>;


// A policy the user types must be one the driver defines: the driver reads a machine's larger
// values as 4, but a typed 9 is a slip, not a wish for 4.
uint8_t PolicyNumber(const std::string& item, const std::string& text) {
  size_t used = 0;
  int value = -1;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value < POLICY_ALLOW || value > POLICY_VERIFY_ASK) {
    throw InputError{"--policy: \"" + item + "\": a policy is a number from " + std::to_string(POLICY_ALLOW) + " to " +
                     std::to_string(POLICY_VERIFY_ASK)};
  }
  return static_cast<uint8_t>(value);
}

void ApplyPolicy(const std::string& policy, SecureBootSetupData* setup) {
  std::stringstream items(policy);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t equals = item.find('=');
    const std::string key = item.substr(0, equals);
    UINT8* policyByte = key == "option-rom"  ? &setup->OptionRomPolicy
                        : key == "removable" ? &setup->RemovableMediaPolicy
                        : key == "fixed"     ? &setup->FixedMediaPolicy
                                             : nullptr;
    if (equals == std::string::npos || policyByte == nullptr) {
      throw InputError{"--policy: \"" + item + "\" is not option-rom=N, removable=N or fixed=N"};
    }
    *policyByte = PolicyNumber(item, item.substr(equals + 1));
  }
}

// A database: the directory's value, then the lists of the options appended, as an append
// write of an update would add them.
std::optional<MachineVariable> Database(std::optional<MachineVariable> base, const std::vector<std::string>& files,
                                        const char* option, RunRecord* run) {
  if (files.empty()) return base;
  Bytes value;
  std::string error;
  std::vector<DatabaseInput> each;
  if (!ReadDatabaseInputs(files, &value, &error, &each)) throw InputError{std::string("--") + option + ": " + error};
  for (size_t i = 0; i < files.size(); ++i) run->Database(option, files[i], each[i]);
  if (!base) base = MachineVariable{SIGNATURE_DATABASE_ATTRIBUTES, {}};
  base->data.insert(base->data.end(), value.begin(), value.end());
  return base;
}

}  // namespace

MachineVariables ReadVariables(const VerifyOptions& options, RunRecord* run) {
  EfivarsContents machine;
  if (!options.efivars.empty()) {
    std::string error;
    if (!ReadEfivarsDirectory(options.efivars, &machine, &error)) throw InputError{"--efivars: " + error};
    run->Folder("efivars", options.efivars);
  }
  MachineVariables variables;
  variables.db = Database(FromEfivars(machine.db), options.db, "db", run);
  variables.dbx = Database(FromEfivars(machine.dbx), options.dbx, "dbx", run);
  variables.dbt = Database(FromEfivars(machine.dbt), options.dbt, "dbt", run);
  variables.secureBoot = FromEfivars(machine.secureBoot);
  if (options.secureBoot || !variables.secureBoot) {
    variables.secureBoot = MachineVariable{FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {static_cast<uint8_t>(options.secureBoot.value_or(true))}};
  }
  variables.auditMode = FromEfivars(machine.auditMode);
  if (options.audit) variables.auditMode = MachineVariable{FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {1}};
  variables.secureBootSetup = FromEfivars(machine.secureBootSetup);
  if (!options.policy.empty() || options.setupControl) {
    if (options.policy.empty() && !variables.secureBootSetup) {
      throw InputError{"--setup-control sets a byte of \"SecureBootSetup\": give --policy as well, or an --efivars "
                       "directory that holds the variable"};
    }
    SecureBootSetupData setup = INITIAL_SECURE_BOOT_SETUP;
    uint32_t attributes = SECURE_BOOT_SETUP_ATTRIBUTES;
    if (variables.secureBootSetup && variables.secureBootSetup->data.size() == sizeof setup) {
      std::memcpy(&setup, variables.secureBootSetup->data.data(), sizeof setup);
      attributes = variables.secureBootSetup->attributes;
    }
    ApplyPolicy(options.policy, &setup);
    if (options.setupControl) {
      if (*options.setupControl < 0 || *options.setupControl > 255) {
        throw InputError{"--setup-control: " + std::to_string(*options.setupControl) + " is not from 0 to 255"};
      }
      setup.SetupControl = static_cast<uint8_t>(*options.setupControl);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&setup);
    variables.secureBootSetup = MachineVariable{attributes, Bytes(bytes, bytes + sizeof setup)};
  }
  return variables;
}

// The origin --origin names, after checking the answer --answer gives.
ImageOriginChoice ReadOrigin(const VerifyOptions& options) {
  ImageOriginChoice origin = ImageOriginChoice::Fixed;
  if (!options.origin.empty() && !ParseOriginWord(options.origin, &origin)) {
    throw InputError{"--origin: \"" + options.origin + "\" is no origin"};
  }
  if (options.answer && *options.answer != 'y' && *options.answer != 'n') throw InputError{"--answer: give y or n"};
  return origin;
}

}  // namespace imagegate
