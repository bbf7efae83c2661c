// SPDX-License-Identifier: MIT
// The ROMs of a machine's devices judged as verify judges a ROM file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "tool/commands/driver_choice.hpp"
#include "tool/commands/verify_command.hpp"
#include "tool/text/run_record.hpp"

namespace imagegate {

// A ROM held in memory, such as a device's, named as a path would be in the report.
struct NamedRom {
  std::string name;
  std::span<const uint8_t> bytes;
};

struct RomVerdicts {
  std::string error;            // why the ROM could not be judged (a malformed ROM), or empty
  nlohmann::ordered_json record;  // as verify's record of a ROM file
  std::string text;             // verify's lines for it, each "NAME (image ...): verdict"
  bool policyUnchecked = false;  // an EFI image of it ran unchecked by the option-ROM policy
};

// Judges each ROM as verify judges a ROM file, under the machine the options describe (their
// paths are not read). False with error, and nothing judged, when an option or a database cannot
// be used or the driver cannot be started. The folders and databases read are put in run.
bool VerifyRoms(const VerifyOptions& options, const DriverChoice& driver, const std::vector<NamedRom>& roms,
                std::vector<RomVerdicts>* verdicts, RunRecord* run, std::string* error);

}  // namespace imagegate
