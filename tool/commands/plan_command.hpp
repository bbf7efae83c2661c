// SPDX-License-Identifier: MIT
// `imagegate plan`: a staged Secure Boot key rollout over a fleet of machine folders, each update
// written in order against the state the ones before left, and every machine's images judged by
// the driver after each step.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver_choice.hpp"

namespace imagegate {

struct PlanOptions {
  std::vector<std::string> machines;  // machine folders, as collect writes them
  std::vector<std::string> updates;   // FILE:VAR, in the order they are applied
  std::optional<uint64_t> nvBudget;   // bytes of PK, KEK, db, dbx and dbt data together
  bool json = false;
  std::string html;                   // the page's file, or empty
};

// The text streams one line per machine as each is planned; the JSON document, and with html the
// page rendered from it, are written at the end. now is the document's "generated" time. Exit status 0 when every machine is safe at every
// step; 1 when any is not; 2 when a machine folder cannot be read (named, the others still
// planned) or an update or the driver cannot be used.
int RunPlan(const PlanOptions& options, const DriverChoice& driver, std::time_t now, std::ostream& out,
            std::ostream& err);

}  // namespace imagegate
