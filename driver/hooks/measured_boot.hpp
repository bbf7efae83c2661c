// SPDX-License-Identifier: MIT
// The measured-boot handler: every image that reaches it is handed to the platform's measurement
// service, after the partition table of the disk it came from.
#pragma once

#include "../include/platform_services.hpp"

extern MEASUREMENT_SERVICE_PROTOCOL* MeasurementService;

void ResetMeasuredBootState();

EFI_STATUS MeasuredBootHandler(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file, VOID* fileBuffer,
                               UINT64 fileSize, bool bootPolicy);
