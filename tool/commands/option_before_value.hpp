// SPDX-License-Identifier: MIT
// Which option came just before each value of a positional argument, so that a value that slipped
// out of an option ("--db a.pem b.pem") can be traced to it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace imagegate {

// For each value positional took, in order: the name of the option given just before it (its
// long name, "--db"), or "" when the value came first or after another of positional's values.
std::vector<std::string> OptionBeforeEachValue(const CLI::App& command, const CLI::Option* positional);

}  // namespace imagegate
