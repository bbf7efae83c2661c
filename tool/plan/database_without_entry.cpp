// SPDX-License-Identifier: MIT
#include "database_without_entry.hpp"

#include <cstddef>

#include "driver/include/signature_list.hpp"
#include "driver/verify/signature_list_walk.hpp"

namespace imagegate {

std::optional<std::vector<uint8_t>> DatabaseWithoutEntry(const std::vector<uint8_t>& lists, uint64_t offset) {
  SignatureListWalk walk(lists.data(), lists.size());
  SignatureListView view;
  uint64_t listStart = 0;
  while (walk.Next(&view)) {
    const uint64_t listEnd = walk.ListOffset();
    const uint64_t entriesEnd = view.FirstEntryOffset + view.Count * view.SignatureSize;
    if (offset >= view.FirstEntryOffset && offset < entriesEnd && (offset - view.FirstEntryOffset) % view.SignatureSize == 0) {
      std::vector<uint8_t> out(lists.begin(), lists.begin() + static_cast<std::ptrdiff_t>(listStart));
      if (view.Count > 1) {
        out.insert(out.end(), lists.begin() + static_cast<std::ptrdiff_t>(listStart),
                   lists.begin() + static_cast<std::ptrdiff_t>(offset));
        out.insert(out.end(), lists.begin() + static_cast<std::ptrdiff_t>(offset + view.SignatureSize),
                   lists.begin() + static_cast<std::ptrdiff_t>(listEnd));
        const uint32_t listSize = static_cast<uint32_t>(listEnd - listStart - view.SignatureSize);
        const size_t sizeAt = listStart + offsetof(EFI_SIGNATURE_LIST, SignatureListSize);
        for (size_t byte = 0; byte < 4; ++byte) out[sizeAt + byte] = static_cast<uint8_t>(listSize >> (8 * byte));
      }
      out.insert(out.end(), lists.begin() + static_cast<std::ptrdiff_t>(listEnd), lists.end());
      return out;
    }
    listStart = listEnd;
  }
  return std::nullopt;
}

}  // namespace imagegate
