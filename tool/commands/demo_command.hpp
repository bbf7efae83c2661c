// SPDX-License-Identifier: MIT
// `imagegate demo`: a narrated simulated boot built into the binary, run by the same boot engine
// as `imagegate boot`.
#pragma once

#include <ostream>

#include "driver_choice.hpp"

namespace imagegate {

struct DemoOptions {
  bool json = false;
};

// Exit status 0 when the boot went as narrated, 1 when the driver answered otherwise, 2 when the
// driver could not be started.
int RunDemo(const DemoOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err);

}  // namespace imagegate
