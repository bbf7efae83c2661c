// SPDX-License-Identifier: MIT
// Checked access to bytes that come from outside the driver: unaligned little-endian loads and
// range tests written so that they cannot overflow.
#pragma once

#include "uefi_types.hpp"

inline UINT16 ReadU16(const void* at) {
  UINT16 value;
  __builtin_memcpy(&value, at, sizeof value);
  return value;
}

inline UINT32 ReadU32(const void* at) {
  UINT32 value;
  __builtin_memcpy(&value, at, sizeof value);
  return value;
}

inline UINT64 ReadU64(const void* at) {
  UINT64 value;
  __builtin_memcpy(&value, at, sizeof value);
  return value;
}

inline void WriteU16(void* at, UINT16 value) { __builtin_memcpy(at, &value, sizeof value); }

// True when [offset, offset + length) lies inside a buffer of size bytes.
constexpr bool RangeWithin(UINT64 offset, UINT64 length, UINT64 size) {
  return offset <= size && length <= size - offset;
}

inline void CopyBytes(void* destination, const void* source, UINT64 length) {
  if (length != 0) __builtin_memmove(destination, source, length);
}

inline void ZeroBytes(void* destination, UINT64 length) {
  if (length != 0) __builtin_memset(destination, 0, length);
}

inline bool BytesEqual(const void* left, const void* right, UINT64 length) {
  return length == 0 || __builtin_memcmp(left, right, length) == 0;
}

inline const UINT8* BytesAt(const void* base, UINT64 offset) { return static_cast<const UINT8*>(base) + offset; }
inline UINT8* BytesAt(void* base, UINT64 offset) { return static_cast<UINT8*>(base) + offset; }
