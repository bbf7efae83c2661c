// SPDX-License-Identifier: MIT
// The shape of a scenario's steps, checked before the driver starts: each step kind takes its own
// members and only the expectations that its run can fail, with values from the documented sets.
// A typing error ("keys" on a load, a verdict spelt wrong) is refused instead of quietly met.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace imagegate {

// What the scenario's platform offers that some expectations compare against.
struct ScenarioServices {
  bool measurement = true;
  bool connectPolicy = false;
};

// An empty string when every step is well formed; otherwise what is wrong with the first that is not.
std::string CheckScenarioSteps(const nlohmann::json& steps, const ScenarioServices& services);

}  // namespace imagegate
