// SPDX-License-Identifier: MIT
// The plan in words, written from the machines' records: one line per machine as each is
// planned, then the details of those at risk.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace imagegate {

// "oem-2011: safe at every step (3 steps: applied, applied, applied)".
std::string MachineLine(const nlohmann::ordered_json& machine);

// The summary line, and each machine at risk with its findings.
std::string PlanDetails(const nlohmann::ordered_json& machines);

}  // namespace imagegate
