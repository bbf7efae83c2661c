// SPDX-License-Identifier: MIT
// What a per-origin policy of "SecureBootSetup" does with an image. Values 2 and 4 act alike,
// and any value above 5 acts like 4.
#pragma once

#include "../include/uefi_types.hpp"

inline constexpr UINT8 POLICY_ALLOW = 0;             // runs unchecked, nothing recorded
inline constexpr UINT8 POLICY_REFUSE = 1;            // refused unchecked
inline constexpr UINT8 POLICY_VERIFY_REFUSE = 2;     // verified; a failure is EFI_ACCESS_DENIED
inline constexpr UINT8 POLICY_VERIFY_VIOLATION = 3;  // verified; a failure is EFI_SECURITY_VIOLATION
inline constexpr UINT8 POLICY_VERIFY_DENY = 4;       // verified; a failure is EFI_ACCESS_DENIED
inline constexpr UINT8 POLICY_VERIFY_ASK = 5;        // verified; the user decides a failure
