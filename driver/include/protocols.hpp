// SPDX-License-Identifier: MIT
// Protocols the driver produces and consumes, laid out as the UEFI and PI Specifications define them.
#pragma once

#include "device_path_node.hpp"
#include "uefi_tables.hpp"

// Declares function tables and data records that cross the boundary between the driver and
// firmware, so member order and width are a binary contract. The loaded image record describes an
// image in memory and the device and path it came from. The two security protocols are
// single-callback tables that judge a file by its device path, the second also taking the file's
// bytes. The status code and PCD protocols are call tables for reporting an event and for reading
// platform settings by token number. The offset checks stop the build if a member moves.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

// PI Specification volume 2, the architectural security protocols.
struct EFI_SECURITY_ARCH_PROTOCOL {
  // The verdict is the returned status. This form gets no file contents, just an authentication
  // status worked out earlier and the path.
  EFI_STATUS(EFIAPI* FileAuthenticationState)(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                              const EFI_DEVICE_PATH_PROTOCOL* File);
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FileAuthentication)(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                         const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer,
                                         UINTN FileSize, BOOLEAN BootPolicy);
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);

// PI Specification volume 2, status codes.
using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// Header of optional extra data: HeaderSize covers these 20 bytes (2 + 2 + 16), and Size counts
// the bytes that follow them.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

// Kind and severity are ORed into one Type: 0x00000002 | 0x90000000 gives 0x90000002. Value is
// built the same way from class and operation: 0x03050000 | 0x7 gives 0x03050007.
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_BS_DRIVER = 0x03050000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_EC_ILLEGAL_SOFTWARE_STATE = 0x00000007;

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
};
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8);

// PI Specification volume 3, PCD_PROTOCOL. Only the leading members are declared; the driver
// reaches no member past GetSize.
struct PCD_PROTOCOL {
  VOID(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(UINTN TokenNumber);
  VOID*(EFIAPI* GetPtr)(UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(UINTN TokenNumber);
};
// Six pointers of 8 bytes precede GetBool, so dropping an unused getter above it would make the
// call land on another function.
static_assert(offsetof(PCD_PROTOCOL, GetBool) == 48);
