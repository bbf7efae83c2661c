// SPDX-License-Identifier: MIT
// Which entry of a signature database holds the bytes the driver matched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

struct DatabaseEntry {
  EFI_GUID type{};
  uint64_t offset = 0;  // of its EFI_SIGNATURE_DATA in the variable
  uint32_t size = 0;    // SignatureSize
};

// The first entry whose data the driver matches as these bytes, in lists of the given type when
// one is given: in "dbx" (forbiddenDatabase) an entry of a fixed-size type by its leading bytes.
std::optional<DatabaseEntry> FindDatabaseEntry(std::span<const uint8_t> database, bool forbiddenDatabase,
                                               std::span<const uint8_t> data, const EFI_GUID* type = nullptr);

}  // namespace imagegate
