// SPDX-License-Identifier: MIT
// Device path utilities: well-formedness, byte size, pool copy and join. None trusts its input:
// a malformed path gives false, 0 or null.
#pragma once

#include "../include/device_path_node.hpp"

// Highest SubType accepted for node types 1 to 5, indexed by Type - 1.
inline constexpr UINT8 MaxSubTypeTable[5] = {6, 4, 32, 9, 1};

extern constinit const UINT8 EndOnlyDevicePath[4];

inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}

inline bool IsEndOfEntirePath(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The node after this one, or null when this node's Length is below 4: every walk stops there
// rather than loop for ever on a zero Length.
inline const EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  const UINT16 length = DevicePathNodeLength(node);
  if (length < DEVICE_PATH_HEADER_SIZE) return nullptr;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
}

bool CheckDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);
UINT64 DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL* path);

// Bounded forms for a path that lies in a buffer of known size: a node whose header or Length
// crosses the size, or a path without an end node inside it, is malformed.
bool CheckDevicePathWithin(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 size);
UINT64 DevicePathByteSizeWithin(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 size);

EFI_DEVICE_PATH_PROTOCOL* CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* first, const EFI_DEVICE_PATH_PROTOCOL* second);
