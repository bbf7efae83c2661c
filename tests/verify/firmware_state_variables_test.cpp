// SPDX-License-Identifier: MIT
// How one read of "SecureBoot" or "AuditMode" decides the state: only a successful read of the
// firmware's own one-byte value counts, whatever else the read reported.
#include "driver/verify/firmware_state_variables.hpp"

#include <gtest/gtest.h>

namespace {

constexpr UINT32 OWN = FIRMWARE_STATE_VARIABLE_ATTRIBUTES;

TEST(FirmwareStateVariables, OnlyTheFirmwaresOwnOneByteValueDecides) {
  const struct {
    const char* name;
    EFI_STATUS status;
    UINT64 size;
    UINT32 attributes;
    UINT8 value;
    UINT8 secureBoot;
    UINT8 auditMode;
  } cases[] = {
      {"own value 0", EFI_SUCCESS, 1, OWN, 0, 0, 0},
      {"own value 1", EFI_SUCCESS, 1, OWN, 1, 1, 1},
      {"own value 2", EFI_SUCCESS, 1, OWN, 2, 2, 0},
      {"a failed read that still reports a value", EFI_DEVICE_ERROR, 1, OWN, 0, 1, 0},
      {"a failed read that still reports audit mode", EFI_DEVICE_ERROR, 1, OWN, 1, 1, 0},
      {"two bytes read whole", EFI_SUCCESS, 2, OWN, 0, 1, 0},
      {"two bytes read whole, first 1", EFI_SUCCESS, 2, OWN, 1, 1, 0},
      {"no bytes", EFI_SUCCESS, 0, OWN, 0, 1, 0},
      {"non-volatile", EFI_SUCCESS, 1, OWN | EFI_VARIABLE_NON_VOLATILE, 0, 1, 0},
      {"non-volatile audit mode", EFI_SUCCESS, 1, OWN | EFI_VARIABLE_NON_VOLATILE, 1, 1, 0},
      {"boot-service only", EFI_SUCCESS, 1, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecureBootFromRead(c.status, c.size, c.attributes, c.value), c.secureBoot);
    EXPECT_EQ(AuditModeFromRead(c.status, c.size, c.attributes, c.value), c.auditMode);
  }
}

}  // namespace
