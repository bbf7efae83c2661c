// SPDX-License-Identifier: MIT
// The `verify` subcommand's options and help, kept beside the command rather than in main.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include "driver_choice.hpp"
#include "verify_command.hpp"

namespace imagegate {

// Adds `verify` to app; options are filled in on parse, and the subcommand's callback runs it and
// exits with its status.
CLI::App* AddVerifySubcommand(CLI::App& app, VerifyOptions& options, const DriverChoice& driver);

}  // namespace imagegate
