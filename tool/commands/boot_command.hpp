// SPDX-License-Identifier: MIT
// `imagegate boot SCENARIO`: runs a whole simulated boot from a scenario file and reports every
// step, in text or JSON.
#pragma once

#include <ostream>
#include <string>

#include "driver_choice.hpp"

namespace imagegate {

struct BootOptions {
  std::string scenario;
  bool json = false;
};

// Exit status: 0 when the scenario ran and met every result it expects, 1 when it ran and some
// expected result was not met, 2 when it cannot be read or run (nothing on out then).
int RunBoot(const BootOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err);

}  // namespace imagegate
