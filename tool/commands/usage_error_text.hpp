// SPDX-License-Identifier: MIT
// What a usage error says, in the command's own style: "imagegate SUBCOMMAND: what is wrong".
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace imagegate {

// "imagegate verify" for the subcommand being run, "imagegate" before one is known.
std::string CommandName(const CLI::App& app);

// The error for a first word that names no subcommand, whatever follows it (--help included).
std::optional<std::string> UnknownSubcommandText(const CLI::App& app);

std::string UsageErrorText(const CLI::App& app, const CLI::ParseError& error);

}  // namespace imagegate
