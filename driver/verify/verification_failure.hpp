// SPDX-License-Identifier: MIT
// Turns a failed verification into the verdict of its policy; under the ask-user policy the
// console shows why and the user's answer decides.
#pragma once

#include "../include/uefi_types.hpp"

// The reason is the execution action code of the failure.
EFI_STATUS ReportVerificationFailure(UINT8 policy, UINT32 reason);

// The console's words for why verification failed, chosen by the execution action code, or null
// for a code the dialogue has no words for.
const CHAR16* VerificationFailureText(UINT32 reason);
