// SPDX-License-Identifier: MIT
// The text form of an explanation, under the image's verdict line.
#pragma once

#include <ostream>

#include "explanation.hpp"

namespace imagegate {

void PrintExplanation(const Explanation& explanation, std::ostream& out);

}  // namespace imagegate
