// SPDX-License-Identifier: MIT
// What the verification reads when the platform signals it may start: the per-origin policies of
// "SecureBootSetup", the Secure Boot state and the located crypto service; and the notification
// that reads them and registers the verification handler.
#pragma once

#include "../include/crypto_service.hpp"
#include "../include/uefi_tables.hpp"
#include "variable_attributes.hpp"
#include "verification_policy.hpp"

inline constexpr EFI_GUID SECURE_BOOT_SETUP_GUID = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
// The platform protocol whose installation tells the driver that verification may start.
inline constexpr EFI_GUID VERIFICATION_READY_PROTOCOL_GUID = {0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};

// The 7 bytes of "SecureBootSetup"; bytes 0, 2 and 3 are not interpreted here.
struct SecureBootSetupData {
  UINT8 Reserved0;
  UINT8 SetupControl;  // 0: defaults replace the policies; 1: audit mode enrols failed signers
  UINT8 Reserved2;
  UINT8 Reserved3;
  UINT8 OptionRomPolicy;
  UINT8 RemovableMediaPolicy;
  UINT8 FixedMediaPolicy;
};
static_assert(sizeof(SecureBootSetupData) == 7);

// What the driver starts with, before a "SecureBootSetup" is read: option ROMs run unchecked,
// media are verified and refused on failure.
inline constexpr SecureBootSetupData INITIAL_SECURE_BOOT_SETUP = {1, 1, 1, 1, 0, 4, 4};

extern SecureBootSetupData SecureBootSetupRecord;
extern UINT8 SecureBootEnabled;
// Re-read at the start of every verification.
extern UINT8 AuditModeFlag;
// Null until located; every use tests it, so a platform without the service verifies nothing.
extern CRYPTO_SERVICE_PROTOCOL* CryptoService;

void ResetVerificationSettings();

// Removable and fixed media always end up with a policy that verifies.
void SanitiseSecureBootSetup(SecureBootSetupData* setup);

void EFIAPI InitVerificationSettings(EFI_EVENT event, VOID* context);

// Start-up: arms InitVerificationSettings for each later installation of the platform's
// verification-ready protocol.
void ArmVerificationSetup();
