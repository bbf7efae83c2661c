// SPDX-License-Identifier: MIT
// The JSON form of an explanation: an image record's "signatures" and "digests".
#pragma once

#include <nlohmann/json.hpp>

#include "explanation.hpp"

namespace imagegate {

nlohmann::ordered_json SignaturesJson(const Explanation& explanation);
nlohmann::ordered_json DigestsJson(const Explanation& explanation);

}  // namespace imagegate
