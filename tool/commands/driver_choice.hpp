// SPDX-License-Identifier: MIT
// Which driver a subcommand runs: the host library built into this program, or an imagegate.efi
// the user names with --driver, loaded by the platform's PE32+ loader.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dxe/firmware.hpp"

namespace imagegate {

// The subcommands that start the driver through its entry point, and so can start a --driver
// file instead; the others call driver code directly. The usage error names them in this order,
// and the man page and the README are checked against that message.
inline constexpr std::array<std::string_view, 6> DRIVER_SUBCOMMANDS = {"demo", "verify", "boot", "impact", "plan", "roms"};

struct DriverChoice {
  std::string file;  // empty: the built-in driver
};

struct StartedDriver {
  EFI_STATUS status;        // what the entry point returned
  nlohmann::json identity;  // for the JSON output: "built-in", or {"path", "sha256"} of the bytes loaded
};

// Starts the chosen driver in firmware, or gives nothing with error when the file cannot be read
// or the loader refuses it.
std::optional<StartedDriver> StartChosenDriver(Firmware& firmware, const DriverChoice& choice, std::string& error);

// The identity for a command that starts the driver once per image, in worker processes: its file
// is read once more here, so the digest is of the bytes the file held when the command ended
// ("sha256" null when it can no longer be read).
nlohmann::json ChosenDriverIdentity(const DriverChoice& choice);

// The identity in one line of text.
std::string DriverIdentityText(const nlohmann::json& identity);

}  // namespace imagegate
