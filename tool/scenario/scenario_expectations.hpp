// SPDX-License-Identifier: MIT
// A step's expected results compared with what it did, each one reported met or unmet.
#pragma once

#include <string>

#include "tool/scenario/scenario_values.hpp"

namespace imagegate::scenario {

// Fills the entry's "expectations" from the step's "expect", given the status the step returned
// and what it caused (already in the entry).
void CheckExpectations(json& entry, const json& expect, EFI_STATUS status);

// A step the halt kept from running: shown, and each of its expectations unmet.
json NotRunEntry(const json& step, size_t number, size_t haltingStep);

}  // namespace imagegate::scenario
