// SPDX-License-Identifier: MIT
// The tool's own words for what kept an image from being verified: read from the explanation of
// what the driver did (the fault it published about the headers and certificate table) and asked
// (the crypto-service calls of each signature and the image digests), never from a rule of its own.
#pragma once

#include <optional>
#include <string>

#include "explanation.hpp"

namespace imagegate {

// Nothing when the driver's records show no cause of failure: a signature was verified or a
// digest found in "db", or nothing was asked.
std::optional<std::string> RefusalCause(const Explanation& explanation);

}  // namespace imagegate
