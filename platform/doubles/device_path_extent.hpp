// SPDX-License-Identifier: MIT
// How far a device path that the driver hands the platform reaches: to its first end-of-entire-
// path node, whatever that node's Length. Firmware recognises the end by its Type and SubType, and
// a copy ended early by overwriting a node's Type and SubType (as the measured-boot handler does to
// name a whole disk) keeps the old node's Length.
#pragma once

#include "driver/include/bytes.hpp"
#include "driver/include/device_path_node.hpp"

namespace imagegate {

// The bytes before the end node plus its 4-byte header; 0 when a node's Length is below 4.
inline UINT64 DevicePathExtent(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return 0;
  const UINT8* bytes = reinterpret_cast<const UINT8*>(path);
  UINT64 at = 0;
  for (;;) {
    if (bytes[at] == END_DEVICE_PATH_TYPE && bytes[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return at + DEVICE_PATH_HEADER_SIZE;
    }
    const UINT16 length = ReadU16(bytes + at + 2);
    if (length < DEVICE_PATH_HEADER_SIZE) return 0;
    at += length;
  }
}

}  // namespace imagegate
