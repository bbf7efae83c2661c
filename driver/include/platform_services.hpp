// SPDX-License-Identifier: MIT
// The platform services behind the measured-boot and connect-policy handlers, known to the driver
// only by the calls it makes to them.
#pragma once

#include "device_path_node.hpp"

inline constexpr EFI_GUID MEASUREMENT_SERVICE_PROTOCOL_GUID = {0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};
inline constexpr EFI_GUID CONNECT_POLICY_SERVICE_PROTOCOL_GUID = {0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};
// TCG EFI Protocol Specification; only its presence is looked at.
inline constexpr EFI_GUID EFI_TCG_PROTOCOL_GUID = {0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};

// The PCD boolean that asks for partition tables to be measured without a TCG protocol.
inline constexpr UINTN PCD_MEASURE_PARTITION_TABLES_TOKEN = 794;

// Neither function receives the table itself.
struct MEASUREMENT_SERVICE_PROTOCOL {
  EFI_STATUS(EFIAPI* MeasureImage)(VOID* Reserved, const VOID* ImageBuffer, UINT64 ImageSize, UINT64 LoadAddress,
                                   UINT16 ImageType, VOID* Reserved2, const EFI_DEVICE_PATH_PROTOCOL* FilePath);
  VOID* Unused;
  EFI_STATUS(EFIAPI* MeasurePartitionTable)(const EFI_DEVICE_PATH_PROTOCOL* DiskPath);
};
static_assert(offsetof(MEASUREMENT_SERVICE_PROTOCOL, MeasurePartitionTable) == 16);

inline constexpr UINT32 CONNECT_POLICY_REFUSE = 1;

struct CONNECT_POLICY_SERVICE_PROTOCOL {
  VOID* Unused;
  EFI_STATUS(EFIAPI* QueryConnectPolicy)(CONNECT_POLICY_SERVICE_PROTOCOL* This,
                                         const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT32* Verdict);
};
static_assert(offsetof(CONNECT_POLICY_SERVICE_PROTOCOL, QueryConnectPolicy) == 8);
