// SPDX-License-Identifier: MIT
// The `verify` subcommand's options and help, kept beside the command rather than in main.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include "driver_choice.hpp"
#include "verify_command.hpp"

namespace imagegate {

// Adds `verify` to app; options are filled in on parse, and the subcommand's callback runs it and
// exits with its status.
// Adds a --db, --dbx or --dbt option: one value each time it is given, repeated for more, so that
// the file after its value is not taken as one more database.
CLI::Option* AddDatabaseOption(CLI::App* command, const std::string& name, std::vector<std::string>& files,
                               const std::string& description);

CLI::App* AddVerifySubcommand(CLI::App& app, VerifyOptions& options, const DriverChoice& driver);

}  // namespace imagegate
