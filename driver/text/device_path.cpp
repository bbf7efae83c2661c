// SPDX-License-Identifier: MIT
// One walk serves the check and the size: it returns the bytes up to and including the first
// end-of-entire-path node, or 0 for a malformed path.
#include "device_path.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"

// Measures and checks device paths, and builds copies and joins of them in new pool buffers.
// Copying and joining take their sizes from the measuring walk, so a malformed input gives null
// and not a partial path. Zero can stand for malformed because even the shortest path, these four
// bytes, measures 4.
constinit const UINT8 EndOnlyDevicePath[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

namespace {

constexpr UINT64 UNBOUNDED = ~0ULL;
// The largest total that still leaves room for the 4-byte end node.
constexpr UINT64 MAX_TOTAL_BEFORE_END = ~0ULL - 4;

// The caller must first have checked that `length` is at least 4 and within the bound, since the
// name check reads the node's last two bytes.
bool NodeFollowsItsRules(const UINT8* node, UINT16 length) {
  const UINT8 type = node[0];
  const UINT8 subType = node[1];
  if (type == MEDIA_DEVICE_PATH && subType == MEDIA_FILEPATH_DP) {
    // The path name must end in a NUL; with Length 4 these are the Length bytes themselves.
    if (ReadU16(node + length - 2) != 0) return false;
  }
  // The walk handles the end of the entire path itself, so only a separator between instances
  // passes here, and the walk goes on into the next instance.
  if (type == END_DEVICE_PATH_TYPE) {
    return subType == END_INSTANCE_DEVICE_PATH_SUBTYPE && length == DEVICE_PATH_HEADER_SIZE;
  }
  // Also guards the index below: type 0 would otherwise read before the table.
  if (type < HARDWARE_DEVICE_PATH || type > BBS_DEVICE_PATH) return false;
  return subType >= 1 && subType <= MaxSubTypeTable[type - 1];
}

// Nodes of 12, 6 and 4 bytes move `total` from 0 to 12 to 18, and the end node returns 22. With
// `size` 20 the header at 18 no longer fits, so the result is 0.
UINT64 MeasureDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 size) {
  if (path == nullptr) return 0;
  const UINT8* start = reinterpret_cast<const UINT8*>(path);
  UINT64 total = 0;
  for (;;) {
    if (!RangeWithin(total, DEVICE_PATH_HEADER_SIZE, size)) return 0;
    const UINT8* node = start + total;
    const UINT16 length = ReadU16(node + 2);
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return length == DEVICE_PATH_HEADER_SIZE ? total + DEVICE_PATH_HEADER_SIZE : 0;
    }
    // A length of 0 would keep the walk on the same node for ever.
    if (length < DEVICE_PATH_HEADER_SIZE) return 0;
    if (!RangeWithin(total, length, size)) return 0;
    // Tested before the addition, so the sum on the next line cannot wrap.
    if (length > UNBOUNDED - total) return 0;
    if (total + length > MAX_TOTAL_BEFORE_END) return 0;
    if (!NodeFollowsItsRules(node, length)) return 0;
    total += length;
  }
}

}  // namespace

// With no bound the walk stops only at an end node or a broken one, so the memory must be readable
// that far.
bool CheckDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) { return MeasureDevicePath(path, UNBOUNDED) != 0; }

UINT64 DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL* path) { return MeasureDevicePath(path, UNBOUNDED); }

// Bytes left over after the end node are accepted.
bool CheckDevicePathWithin(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 size) {
  return MeasureDevicePath(path, size) != 0;
}

UINT64 DevicePathByteSizeWithin(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 size) {
  return MeasureDevicePath(path, size);
}

// The caller owns the returned pool buffer.
EFI_DEVICE_PATH_PROTOCOL* CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINT64 size = DevicePathByteSize(path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateCopyPool(EfiBootServicesData, size, path));
}

// One null input gives a copy of the other path, and two give an end-only path. Otherwise both
// must be well formed.
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* first,
                                          const EFI_DEVICE_PATH_PROTOCOL* second) {
  if (first == nullptr) {
    return CopyDevicePath(second != nullptr ? second
                                            : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(EndOnlyDevicePath));
  }
  if (second == nullptr) return CopyDevicePath(first);
  const UINT64 firstSize = DevicePathByteSize(first);
  const UINT64 secondSize = DevicePathByteSize(second);
  if (firstSize == 0 || secondSize == 0) return nullptr;
  // Each size is at most 2^64 - 1 and at least 4; the join must not wrap.
  if (secondSize - DEVICE_PATH_HEADER_SIZE > UNBOUNDED - firstSize) return nullptr;
  UINT8* joined = static_cast<UINT8*>(AllocateBootPool(firstSize + secondSize - DEVICE_PATH_HEADER_SIZE));
  if (joined == nullptr) return nullptr;
  CopyBytes(joined, first, firstSize);
  // Starts on the first path's end node and overwrites it. Sizes 22 and 10 give 28 bytes, with the
  // second path copied to offset 18.
  CopyBytes(joined + firstSize - DEVICE_PATH_HEADER_SIZE, second, secondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined);
}
