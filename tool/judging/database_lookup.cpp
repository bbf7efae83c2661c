// SPDX-License-Identifier: MIT

#include "database_lookup.hpp"

#include <cstring>

#include "driver/verify/fixed_size_entries.hpp"
#include "driver/verify/signature_list_walk.hpp"

namespace imagegate {

std::optional<DatabaseEntry> FindDatabaseEntry(std::span<const uint8_t> database, bool forbiddenDatabase,
                                               std::span<const uint8_t> data, const EFI_GUID* type) {
  if (data.empty()) return std::nullopt;  // no entry of no bytes
  // "dbx" is walked as the driver walks it: a list too small for its type ends it.
  SignatureListWalk walk(database.data(), database.size(), forbiddenDatabase);
  SignatureListView list;
  while (walk.Next(&list)) {
    if (type != nullptr && !CompareGuid(*type, list.SignatureType)) continue;
    if (MatchedSignatureDataSize(list.SignatureType, list.SignatureSize, forbiddenDatabase) != data.size()) continue;
    for (UINT64 index = 0; index < list.Count; ++index) {
      const UINT64 at = list.FirstEntryOffset + index * list.SignatureSize;
      if (std::memcmp(database.data() + at + sizeof(EFI_GUID), data.data(), data.size()) == 0) {
        return DatabaseEntry{list.SignatureType, at, list.SignatureSize};
      }
    }
  }
  return std::nullopt;
}

}  // namespace imagegate
