// SPDX-License-Identifier: MIT
#include "machine_variables.hpp"

#include "driver/verify/firmware_state_variables.hpp"
#include "driver/verify/variable_attributes.hpp"

namespace imagegate {

std::optional<MachineVariable> FromEfivars(const std::optional<EfivarsVariable>& variable) {
  if (!variable) return std::nullopt;
  return MachineVariable{variable->attributes, variable->data};
}

MachineVariables MachineVariablesOf(const EfivarsContents& machine) {
  MachineVariables variables;
  variables.db = FromEfivars(machine.db);
  variables.dbx = FromEfivars(machine.dbx);
  variables.dbt = FromEfivars(machine.dbt);
  variables.secureBoot = FromEfivars(machine.secureBoot);
  if (!variables.secureBoot) variables.secureBoot = MachineVariable{FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {1}};
  variables.auditMode = FromEfivars(machine.auditMode);
  variables.secureBootSetup = FromEfivars(machine.secureBootSetup);
  return variables;
}

bool DriverTakesSecureBootOff(const MachineVariables& variables) {
  const std::optional<MachineVariable>& variable = variables.secureBoot;
  if (!variable) return SecureBootFromStoredValue(nullptr, 0, 0) == 0;
  return SecureBootFromStoredValue(variable->data.data(), variable->data.size(), variable->attributes) == 0;
}

}  // namespace imagegate
