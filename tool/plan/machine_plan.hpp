// SPDX-License-Identifier: MIT
// One machine taken through the plan's steps: each update written as its firmware would write it,
// against the state the steps before left, and after each step every boot entry's image, ESP
// binary and option ROM image judged by the driver; then what the machine risks.
#pragma once

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "judgement_cache.hpp"
#include "machine_folder.hpp"
#include "plan_steps.hpp"

namespace imagegate {

struct PlanSettings {
  std::optional<uint64_t> nvBudget;  // bytes of PK, KEK, db, dbx and dbt data together
  std::time_t now = 0;               // what the verifying certificates' expiry is held against
};

// The machine's record in the plan document (its "classification" is "safe" or "at_risk").
// Nothing, with error, when a file cannot be read or the driver cannot be started.
std::optional<nlohmann::ordered_json> PlanMachine(const MachineFolder& machine, const std::vector<PlanStep>& steps,
                                                  const PlanSettings& settings, JudgementCache& cache,
                                                  FileDigests& digests, std::string* error);

// The record of a folder that cannot be read.
nlohmann::ordered_json UnreadableMachine(const std::string& folder, const std::string& error);

}  // namespace imagegate
