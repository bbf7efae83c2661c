// SPDX-License-Identifier: MIT
// How the firmware's own Secure Boot state, "SecureBoot" and "AuditMode", is taken from one read
// of the variable: the status of the read, the size and attributes it reported, and the first
// byte of the value. The driver decides from its GetVariable, the tool from a variable's file.
#pragma once

#include "../include/uefi_types.hpp"
#include "variable_attributes.hpp"

inline constexpr UINT8 AUDIT_MODE_ON = 1;

// A read that gives the firmware's own one-byte value. A value of another size is not the
// firmware's: its first byte must not decide anything.
constexpr bool ReadsFirmwareState(EFI_STATUS status, UINT64 size, UINT32 attributes) {
  return !EFI_ERROR(status) && size == 1 && attributes == FIRMWARE_STATE_VARIABLE_ATTRIBUTES;
}

// "SecureBoot": 0 turns verification off; any read that is not the firmware's own leaves it on.
constexpr UINT8 SecureBootFromRead(EFI_STATUS status, UINT64 size, UINT32 attributes, UINT8 value) {
  return ReadsFirmwareState(status, size, attributes) ? value : UINT8{1};
}

// "SecureBoot" from a stored value (a variable file's bytes and attributes), read as GetVariable
// would give it; a null value is a variable that is not there.
constexpr UINT8 SecureBootFromStoredValue(const UINT8* value, UINT64 size, UINT32 attributes) {
  if (value == nullptr) return SecureBootFromRead(EFI_NOT_FOUND, 0, 0, 0);
  return SecureBootFromRead(EFI_SUCCESS, size, attributes, size != 0 ? value[0] : UINT8{0});
}

// "AuditMode": 1 is audit mode, and every other value, or read, counts as 0, so that every
// decision of a request that reads the flag agrees: read as "non-zero" by some and "exactly 1" by
// others, an "AuditMode" of 2 would let a revoked image run on the strength of one extra good
// signature.
constexpr UINT8 AuditModeFromRead(EFI_STATUS status, UINT64 size, UINT32 attributes, UINT8 value) {
  return ReadsFirmwareState(status, size, attributes) && value == AUDIT_MODE_ON ? AUDIT_MODE_ON : UINT8{0};
}
