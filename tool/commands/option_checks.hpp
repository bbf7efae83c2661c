// SPDX-License-Identifier: MIT
// Checks of option values that say in plain words what is wrong: the parser's own say
// "md5 not in {sha1,sha256}" or "Value 300 not in range 0 to 255".
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace imagegate {

// A value that must be one of words; the help shows them as {a,b,c}.
CLI::Validator OneOf(std::vector<std::string> words);

// A whole number from low to high.
CLI::Validator NumberFrom(long low, long high);

// A value that is not one of command's own options: the parser gives "--db --json" the word
// "--json" as --db's value, and it would then be read as a file of that name.
CLI::Validator NotAnOptionOf(const CLI::App* command);

}  // namespace imagegate
