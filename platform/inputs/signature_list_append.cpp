// SPDX-License-Identifier: MIT
// Splits signature database values into their lists and merges an appended payload into a value.
#include "signature_list_append.hpp"

#include <cstring>
#include <set>

#include "driver/include/bytes.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/signature_list_walk.hpp"

namespace imagegate {

namespace {

constexpr uint64_t kListHeaderSize = sizeof(EFI_SIGNATURE_LIST);

// One well-formed list inside a buffer; its entries follow its signature header.
struct ListView {
  const uint8_t* start;
  uint64_t headerSize;
  uint64_t signatureSize;
  uint64_t entryCount;

  const uint8_t* Entry(uint64_t index) const {
    return start + kListHeaderSize + headerSize + index * signatureSize;
  }
};

// Collects the lists of bytes in order. Stops at the first list whose sizes do not add up and
// gives false, with the well-formed lists before it collected. Sizes are widened to 64 bits, so
// no sum of 32-bit fields can wrap.
bool SplitLists(std::span<const uint8_t> bytes, std::vector<ListView>& lists) {
  uint64_t offset = 0;
  while (offset < bytes.size()) {
    if (!RangeWithin(offset, kListHeaderSize, bytes.size())) return false;
    const uint8_t* start = bytes.data() + offset;
    const uint64_t listSize = ReadU32(start + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
    const uint64_t headerSize = ReadU32(start + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
    const uint64_t signatureSize = ReadU32(start + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
    if (listSize < kListHeaderSize + headerSize || signatureSize < sizeof(EFI_SIGNATURE_DATA)) return false;
    const uint64_t entryBytes = listSize - kListHeaderSize - headerSize;
    if (entryBytes % signatureSize != 0 || !RangeWithin(offset, listSize, bytes.size())) return false;
    lists.push_back({start, headerSize, signatureSize, entryBytes / signatureSize});
    offset += listSize;
  }
  return true;
}

// The list's SignatureType, then the entry's bytes: equal keys mean the same type, the same
// SignatureSize (the key's length) and the same bytes.
std::vector<uint8_t> EntryKey(const ListView& list, uint64_t index) {
  std::vector<uint8_t> key(list.start, list.start + sizeof(EFI_GUID));
  key.insert(key.end(), list.Entry(index), list.Entry(index) + list.signatureSize);
  return key;
}

// Sets the SignatureListSize of the list that starts at listStart in lists.
void SetListSize(std::vector<uint8_t>& lists, size_t listStart, UINT32 listSize) {
  std::memcpy(lists.data() + listStart + offsetof(EFI_SIGNATURE_LIST, SignatureListSize), &listSize, sizeof listSize);
}

}  // namespace

bool AppendNewSignatures(std::vector<uint8_t>& value, std::span<const uint8_t> payload) {
  std::vector<ListView> added;
  if (!SplitLists(payload, added)) return false;

  // A stored value that does not parse throughout is compared by its well-formed lists only.
  std::vector<ListView> held;
  SplitLists(value, held);
  std::set<std::vector<uint8_t>> present;
  for (const ListView& list : held) {
    for (uint64_t index = 0; index < list.entryCount; ++index) present.insert(EntryKey(list, index));
  }

  // Built apart from value: the views into value stay valid until the end.
  std::vector<uint8_t> appended;
  for (const ListView& list : added) {
    std::vector<uint8_t> entries;
    for (uint64_t index = 0; index < list.entryCount; ++index) {
      if (present.insert(EntryKey(list, index)).second) {
        entries.insert(entries.end(), list.Entry(index), list.Entry(index) + list.signatureSize);
      }
    }
    if (entries.empty()) continue;
    const size_t listStart = appended.size();
    appended.insert(appended.end(), list.start, list.start + kListHeaderSize + list.headerSize);
    appended.insert(appended.end(), entries.begin(), entries.end());
    // No larger than the payload's own SignatureListSize, so it fits its 32 bits.
    SetListSize(appended, listStart, static_cast<UINT32>(appended.size() - listStart));
  }
  value.insert(value.end(), appended.begin(), appended.end());
  return true;
}

uint64_t SignatureEntryCount(std::span<const uint8_t> lists) {
  uint64_t count = 0;
  SignatureListWalk walk(lists.data(), lists.size());
  SignatureListView view;
  while (walk.Next(&view)) count += view.Count;
  return count;
}

std::optional<std::vector<uint8_t>> SignaturesWithoutEntry(std::span<const uint8_t> lists, uint64_t offset) {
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
        SetListSize(out, listStart, static_cast<UINT32>(listEnd - listStart - view.SignatureSize));
      }
      out.insert(out.end(), lists.begin() + static_cast<std::ptrdiff_t>(listEnd), lists.end());
      return out;
    }
    listStart = listEnd;
  }
  return std::nullopt;
}

}  // namespace imagegate
