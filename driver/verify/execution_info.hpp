// SPDX-License-Identifier: MIT
// What the verification leaves behind: one-entry signature lists, entries of the
// EFI_IMAGE_EXECUTION_INFO_TABLE with their duplicate rule, and the authenticated append of
// certificates to "db".
#pragma once

#include "../include/device_path_node.hpp"
#include "../include/image_execution_info.hpp"
#include "../include/signature_list.hpp"

// SignatureType, ListSize, HeaderSize, SignatureSize, then one owner GUID before the data.
inline constexpr UINT64 ONE_ENTRY_LIST_OVERHEAD = sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_SIGNATURE_DATA);

// A cleared pool list of one entry holding n data bytes under the given type; the caller frees it.
EFI_STATUS BuildSignatureList(const VOID* data, UINT64 n, const EFI_GUID* type, EFI_SIGNATURE_LIST** list,
                              UINT64* listSize);

void AppendExecutionInfo(UINT32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* devicePath,
                         const EFI_SIGNATURE_LIST* list, UINT64 listSize);

// A CertificateList: a count byte, then count packed references (u32 length, u64 address).
void RecordCertificates(const VOID* certificates, UINT64 length, UINT32 action, const CHAR16* name,
                        const EFI_DEVICE_PATH_PROTOCOL* devicePath);
void EnrolCertificates(const VOID* certificates, UINT64 length);

void FillAuthenticationHeader(VOID* header);
