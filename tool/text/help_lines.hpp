// SPDX-License-Identifier: MIT
// Help text filled to a terminal's width: a long line breaks at spaces, and its next lines hang
// under the description column of an option list, or under the line's own first word.
#pragma once

#include <cstddef>
#include <string>

namespace imagegate {

// Where option and subcommand descriptions start in the parser's help.
inline constexpr size_t HELP_DESCRIPTION_COLUMN = 30;
inline constexpr size_t HELP_WIDTH = 80;

// Every line of the help no wider than the width in columns (one a character), except the usage
// line and a single word wider than what is left of its line.
std::string WrappedHelp(const std::string& help, size_t width = HELP_WIDTH,
                        size_t descriptionColumn = HELP_DESCRIPTION_COLUMN);

}  // namespace imagegate
