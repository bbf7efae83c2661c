// SPDX-License-Identifier: MIT
// Each protocol call becomes one dispatch over the handler table; its verdict is the call's.
#include "security_protocols.hpp"

#include "../origin/image_origin.hpp"
#include "deferred_queue.hpp"
#include "handler_table.hpp"

constinit const EFI_SECURITY2_ARCH_PROTOCOL Security2Instance = {FileAuthentication};
constinit const EFI_SECURITY_ARCH_PROTOCOL SecurityInstance = {FileAuthenticationState};

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* /*This*/,
                                     const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer, UINTN FileSize,
                                     BOOLEAN BootPolicy) {
  // Before end of DXE only images from trusted firmware volumes run. Bytes without a path come
  // from no trusted volume either.
  const bool external = FileBuffer != nullptr && ClassifyImageOrigin(DevicePath) != ORIGIN_FIRMWARE_VOLUME;
  if (external) {
    const EFI_STATUS deferred = CheckDeferredImage(DevicePath, BootPolicy != FALSE);
    if (EFI_ERROR(deferred)) return deferred;
  }
  const EFI_STATUS status =
      DispatchSecurityHandlers(AUTH_OP_VERIFY | AUTH_OP_DEFER | AUTH_OP_MEASURE | AUTH_OP_CONNECT_POLICY, 0,
                               DevicePath, FileBuffer, FileSize, BootPolicy != FALSE);
  if (external && !EFI_ERROR(status)) NoteExternalImageRan(DevicePath);
  return status;
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* /*This*/, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File) {
  return DispatchSecurityHandlers(AUTH_OP_STATE, AuthenticationStatus, File, nullptr, 0, false);
}
