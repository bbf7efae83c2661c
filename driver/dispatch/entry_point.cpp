// SPDX-License-Identifier: MIT
// Start-up: the initialisers in their fixed order, then the module entry that installs the
// driver's protocols. No status is examined: start-up never fails and nothing is undone.
#include "entry_point.hpp"

#include "../include/bytes.hpp"
#include "../include/guids.hpp"
#include "deferred_queue.hpp"
#include "firmware_services.hpp"
#include "handler_table.hpp"
#include "security_protocols.hpp"
#include "../hooks/connect_policy.hpp"
#include "../hooks/measured_boot.hpp"
#include "../origin/rom_layout.hpp"
#include "../origin/trusted_volumes.hpp"
#include "../verify/image_digest.hpp"
#include "../verify/pe_reader.hpp"
#include "../verify/signature_db.hpp"
#include "../verify/verification_settings.hpp"

namespace {

// The trace HOB's data holds the channel window's base at byte 20, byte 44 of the HOB.
constexpr UINT16 TRACE_BASE_OFFSET = 44;

// Nothing in the driver writes trace messages, so setting up trace output is knowing the base.
void SetUpTraceOutput() {
  const EFI_HOB_GENERIC_HEADER* hob = FindGuidHob(TRACE_HUB_HOB_GUID);
  // A HOB after one of odd HobLength is not aligned: its header is read as bytes, never as a member.
  const bool holdsBase = hob != nullptr && ReadU16(BytesAt(hob, offsetof(EFI_HOB_GENERIC_HEADER, HobLength))) >=
                                               TRACE_BASE_OFFSET + sizeof(UINT32);
  FirmwareContext.TraceBase = holdsBase ? ReadU32(BytesAt(hob, TRACE_BASE_OFFSET)) : 0;
}

void RunInitialisers(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  KeepSystemTables(imageHandle, systemTable);
  GetHobList();
  SetUpTraceOutput();
  // The areas must be known before the volume notification judges the volumes already installed.
  LoadRomLayout();
  ArmVolumeTracking();
  RegisterSecurityHandler(ConnectPolicyHandler, AUTH_OP_VERIFY | AUTH_OP_CONNECT_POLICY);
  ArmVerificationSetup();
  RegisterSecurityHandler(MeasuredBootHandler, AUTH_OP_NEEDS_IMAGE | AUTH_OP_MEASURE);
}

EFI_STATUS RunModuleEntry() {
  EFI_BOOT_SERVICES* boot = FirmwareContext.BootServices;
  boot->InstallMultipleProtocolInterfaces(
      &FirmwareContext.SecurityHandle, &EFI_SECURITY2_ARCH_PROTOCOL_GUID, const_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(&Security2Instance),
      &EFI_SECURITY_ARCH_PROTOCOL_GUID, const_cast<EFI_SECURITY_ARCH_PROTOCOL*>(&SecurityInstance), nullptr);
  EFI_HANDLE deferredHandle = nullptr;
  boot->InstallMultipleProtocolInterfaces(
      &deferredHandle, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID,
      const_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(&DeferredImageLoadInstance), nullptr);
  EFI_EVENT endOfDxe = nullptr;
  boot->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &EFI_END_OF_DXE_EVENT_GROUP_GUID, &endOfDxe);
  VOID* readyToLockRegistration = nullptr;
  CreateProtocolNotifyEvent(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, OnDxeSmmReadyToLock, &readyToLockRegistration);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  RunInitialisers(ImageHandle, SystemTable);
  return RunModuleEntry();
}

extern "C" void EFIAPI ResetDriverState() {
  ResetFirmwareContext();
  ResetSecurityHandlerTable();
  ResetImageDigest();
  ResetRomLayoutState();
  ResetTrustedVolumeState();
  ResetDeferredImageQueue();
  ResetPeReaderState();
  ResetSignatureDbState();
  ResetVerificationSettings();
  ResetConnectPolicyState();
  ResetMeasuredBootState();
}
