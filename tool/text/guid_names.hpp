// SPDX-License-Identifier: MIT
// Names for the GUIDs the command line shows, and the registry form of any other GUID.
#pragma once

#include <optional>
#include <string>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

std::string GuidText(const EFI_GUID& guid);
std::string GuidName(const EFI_GUID& guid);
// The registry form (8-4-4-4-12 hex digits) read back; empty for any other text.
std::optional<EFI_GUID> ParseGuid(const std::string& text);

}  // namespace imagegate
