// SPDX-License-Identifier: MIT
// The UEFI names of status codes, for the command line's reports.
#pragma once

#include <string>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

std::string StatusName(EFI_STATUS status);

// The UEFI Specification's text of a status ("Access Denied"), or its value in hex.
std::string StatusText(EFI_STATUS status);

// True for a name StatusName gives to a known status.
bool IsStatusName(const std::string& text);

}  // namespace imagegate
