// SPDX-License-Identifier: MIT
// Names of the EFI_STATUS codes that conversion "r" of the print engine prints in words.
#pragma once

#include "../include/uefi_types.hpp"

// The 8-bit name of a warning code 0-5 or an error code 1-33, or null for any other status.
const CHAR8* FindStatusText(EFI_STATUS status);
