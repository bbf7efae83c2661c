// `imagegate demo`: starts the driver in a simulated platform and shows what it installed.
#pragma once

#include <ostream>

#include "driver_choice.hpp"

namespace imagegate {

int RunDemo(std::ostream& out, const DriverChoice& driver);

}  // namespace imagegate
