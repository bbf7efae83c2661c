// SPDX-License-Identifier: MIT
// What verify reads before it judges anything: the machine's variables and the origin, from the
// options. A bad option or database stops the command before anything is printed.
#pragma once

#include <string>

#include "tool/judging/image_judgement.hpp"
#include "tool/text/run_record.hpp"
#include "verify_command.hpp"

namespace imagegate {

// Usage and input errors stop the command with exit status 2.
struct InputError {
  std::string message;
};

// The variables the driver is started with, each folder and database read put in run. Throws
// InputError naming the option and the reason.
MachineVariables ReadVariables(const VerifyOptions& options, RunRecord* run);

// The origin --origin names (Fixed when none), after checking the answer --answer gives. Throws
// InputError.
ImageOriginChoice ReadOrigin(const VerifyOptions& options);

}  // namespace imagegate
