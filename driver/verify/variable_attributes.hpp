// SPDX-License-Identifier: MIT
// The attributes of the variables verification reads, for the driver and for every tool that
// stores them as a machine would.
#pragma once

#include "../include/uefi_tables.hpp"

// "db", "dbx" and "dbt": non-volatile, boot-service and runtime access, written only with a
// time-based authenticated update.
inline constexpr UINT32 SIGNATURE_DATABASE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                        EFI_VARIABLE_RUNTIME_ACCESS |
                                                        EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The firmware's own "SecureBoot" and "AuditMode": boot-service and runtime access, not
// non-volatile. A variable with any others was stored by someone else and is not read.
inline constexpr UINT32 FIRMWARE_STATE_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
