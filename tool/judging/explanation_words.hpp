// SPDX-License-Identifier: MIT
// The words the JSON and the text of an explanation share: each outcome's name and rule, each
// dbx verdict's sentence, and the times as UTC.
#pragma once

#include <cstdint>
#include <string>

#include "explanation.hpp"

namespace imagegate {

const char* OutcomeName(SignatureOutcome outcome);
// The rule that gave the outcome, in the driver's words where it has them.
std::string OutcomeRule(const SignatureExplanation& signature);
// The verdict of a dbx match; a revoking one starts "revoked: ".
std::string DbxVerdictText(const DbxMatch& match);
std::string UtcText(int64_t seconds);

}  // namespace imagegate
