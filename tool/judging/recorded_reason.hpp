// SPDX-License-Identifier: MIT
// What the driver recorded in the execution-information table, in words: the name of each
// action, and the entry whose action gives the reason for a verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_judgement.hpp"

namespace imagegate {

// "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED", "EFI_IMAGE_EXECUTION_INITIALIZED | ..._AUTH_SIG_FOUND";
// a code without a name by its value.
std::string ActionName(uint32_t action);

// The driver's words for the last failure it recorded (the entries it passed say nothing of a
// refusal), or a description when it has no words for it; nothing when it recorded no failure.
std::optional<std::string> RecordedReason(const std::vector<ExecutionInfoEntry>& entries);

}  // namespace imagegate
