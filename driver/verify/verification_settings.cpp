// SPDX-License-Identifier: MIT

#include "verification_settings.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../dispatch/handler_table.hpp"
#include "../include/guids.hpp"
#include "firmware_state_variables.hpp"
#include "verify_handler.hpp"

constinit SecureBootSetupData SecureBootSetupRecord = INITIAL_SECURE_BOOT_SETUP;
constinit UINT8 SecureBootEnabled = 1;
constinit UINT8 AuditModeFlag = 0;
constinit CRYPTO_SERVICE_PROTOCOL* CryptoService = nullptr;

void ResetVerificationSettings() {
  SecureBootSetupRecord = INITIAL_SECURE_BOOT_SETUP;
  SecureBootEnabled = 1;
  AuditModeFlag = 0;
  CryptoService = nullptr;
}

void SanitiseSecureBootSetup(SecureBootSetupData* setup) {
  if (setup->SetupControl == 0 || setup->RemovableMediaPolicy < POLICY_VERIFY_DENY ||
      setup->FixedMediaPolicy < POLICY_VERIFY_DENY) {
    setup->OptionRomPolicy = POLICY_ALLOW;
    setup->RemovableMediaPolicy = POLICY_VERIFY_DENY;
    setup->FixedMediaPolicy = POLICY_VERIFY_DENY;
  }
}

void EFIAPI InitVerificationSettings(EFI_EVENT, VOID*) {
  EFI_RUNTIME_SERVICES* runtime = FirmwareContext.RuntimeServices;
  // A missing variable, or one larger than the record, leaves the record as it was.
  UINTN size = sizeof SecureBootSetupRecord;
  const EFI_STATUS setupStatus =
      runtime->GetVariable(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, nullptr, &size, &SecureBootSetupRecord);
  SanitiseSecureBootSetup(&SecureBootSetupRecord);
  // A variable that exists but cannot be read must not fall back to the defaults, which let
  // option ROMs run unchecked: every origin is verified and a failure refused.
  if (EFI_ERROR(setupStatus) && setupStatus != EFI_NOT_FOUND && setupStatus != EFI_BUFFER_TOO_SMALL) {
    SecureBootSetupRecord.OptionRomPolicy = POLICY_VERIFY_DENY;
    SecureBootSetupRecord.RemovableMediaPolicy = POLICY_VERIFY_DENY;
    SecureBootSetupRecord.FixedMediaPolicy = POLICY_VERIFY_DENY;
  }

  // Only the firmware's own read-only "SecureBoot" can turn verification off.
  UINT32 attributes = 0;
  UINT8 secureBoot = 1;
  size = sizeof secureBoot;
  const EFI_STATUS status = runtime->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &secureBoot);
  SecureBootEnabled = SecureBootFromRead(status, size, attributes, secureBoot);

  VOID* service = nullptr;
  FirmwareContext.BootServices->LocateProtocol(&CRYPTO_SERVICE_PROTOCOL_GUID, nullptr, &service);
  auto* crypto = static_cast<CRYPTO_SERVICE_PROTOCOL*>(service);
  // A service without one of its functions cannot check an image: it is kept as none, so every
  // image it would have checked fails verification instead of calling through a null pointer.
  const bool callable = crypto != nullptr && crypto->Pkcs7Request != nullptr && crypto->HashRegions != nullptr;
  CryptoService = callable ? crypto : nullptr;

  RegisterSecurityHandler(VerifyImageHandler, AUTH_OP_NEEDS_IMAGE | AUTH_OP_VERIFY);
}

void ArmVerificationSetup() {
  EFI_BOOT_SERVICES* boot = FirmwareContext.BootServices;
  EFI_EVENT event = nullptr;
  boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InitVerificationSettings, nullptr, &event);
  VOID* registration = nullptr;
  boot->RegisterProtocolNotify(&VERIFICATION_READY_PROTOCOL_GUID, event, &registration);
}
