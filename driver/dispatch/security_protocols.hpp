// SPDX-License-Identifier: MIT
// The two architectural security protocol functions and their constant instances.
#pragma once

#include "../include/protocols.hpp"

// A buffer from outside a firmware volume must first pass the deferral check, whose error is
// returned before any handler is asked.
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                     const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer, UINTN FileSize,
                                     BOOLEAN BootPolicy);

// Asks only handlers registered with AUTH_OP_STATE and passes no buffer, so a null File gives
// EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File);

extern constinit const EFI_SECURITY2_ARCH_PROTOCOL Security2Instance;
extern constinit const EFI_SECURITY_ARCH_PROTOCOL SecurityInstance;
