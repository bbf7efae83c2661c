// SPDX-License-Identifier: MIT
// The connect-policy handler: the platform's policy service may refuse a device path.
#pragma once

#include "../include/platform_services.hpp"

extern CONNECT_POLICY_SERVICE_PROTOCOL* ConnectPolicyService;

void ResetConnectPolicyState();

EFI_STATUS ConnectPolicyHandler(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file, VOID* fileBuffer,
                                UINT64 fileSize, bool bootPolicy);
