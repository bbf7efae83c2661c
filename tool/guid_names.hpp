// Names for the GUIDs the command line shows, and the registry form of any other GUID.
#pragma once

#include <string>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

std::string GuidText(const EFI_GUID& guid);
std::string GuidName(const EFI_GUID& guid);

}  // namespace imagegate
