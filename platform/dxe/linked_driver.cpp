// SPDX-License-Identifier: MIT
// The host build's driver, reached through the same two functions a loaded image offers.
#include "driver/dispatch/entry_point.hpp"
#include "driver_binding.hpp"

namespace imagegate {

DriverBinding LinkedDriver() { return {DriverEntryPoint, ResetDriverState}; }

}  // namespace imagegate
