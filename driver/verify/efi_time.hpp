// SPDX-License-Identifier: MIT
// EFI_TIME to seconds since 1970-01-01 00:00:00, for revocation times and timestamps.
#pragma once

#include "../include/uefi_types.hpp"

// Days are not checked against the month's length (February 30 counts on into March) and a
// Second of 60 is accepted; Nanosecond, TimeZone and Daylight are ignored.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME& time, UINT64* seconds);
