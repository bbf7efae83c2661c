// SPDX-License-Identifier: MIT
// The variables the driver reads, from a machine's efivarfs folder as the platform read it.
#pragma once

#include <optional>

#include "platform/inputs/efivars_directory.hpp"
#include "tool/judging/image_judgement.hpp"

namespace imagegate {

std::optional<MachineVariable> FromEfivars(const std::optional<EfivarsVariable>& variable);

// db, dbx, dbt, SecureBoot, AuditMode and SecureBootSetup as the folder holds them; a machine
// whose variables hold no SecureBoot is judged as one that enforces.
MachineVariables MachineVariablesOf(const EfivarsContents& machine);

// Whether the driver takes the machine's "SecureBoot" as off, by its own rule over the stored
// value (driver/verify/firmware_state_variables.hpp).
bool DriverTakesSecureBootOff(const MachineVariables& variables);

}  // namespace imagegate
