// SPDX-License-Identifier: MIT
// Which option came just before each value of a positional argument, so that a value that slipped
// out of an option ("--db a.pem b.pem") can be traced to it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace imagegate {

// For each value positional took, in order: the name of what was given just before it (an
// option's long name, "--db", or the positional's own for another of its values), or "" for the
// first word.
std::vector<std::string> OptionBeforeEachValue(const CLI::App& command, const CLI::Option* positional);

}  // namespace imagegate
