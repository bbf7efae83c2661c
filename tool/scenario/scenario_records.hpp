// SPDX-License-Identifier: MIT
// What the platform holds after the driver ran, as the report shows it: device paths as text,
// the execution-information table and status codes decoded.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dxe/firmware.hpp"
#include "tool/scenario/scenario_values.hpp"

namespace imagegate::scenario {

// "(no path)" for none, "(no text)" when the driver's text code gives none.
std::string PathText(const uint8_t* path);
std::string PathText(const Bytes& path);

// The execution-information table as the platform holds it, each entry decoded.
json ExecutionInfoJson(const Firmware& firmware);

json StatusCodeJson(const StatusCodeReport& report);

}  // namespace imagegate::scenario
