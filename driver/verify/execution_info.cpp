// SPDX-License-Identifier: MIT
// Every failure here is silent: no list, no entry or no enrolment for that item, and the table
// stays as it was.
#include "execution_info.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"
#include "../include/crypto_service.hpp"
#include "../include/guids.hpp"
#include "../text/device_path.hpp"
#include "../text/print_engine.hpp"
#include "variable_attributes.hpp"

namespace {

constexpr UINT32 DB_APPEND_ATTRIBUTES = SIGNATURE_DATABASE_ATTRIBUTES | EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_TIME DEFAULT_AUTHENTICATION_TIME = {2025, 8, 14, 10, 0, 32, 0, 0, 0, 0, 0};

// Gives each certificate of a CertificateList to visit as a one-entry X.509 list, which is freed
// afterwards. A reference that does not lie whole inside the list ends the walk: those after it
// lie further out. A list that cannot be built is passed over.
template <typename Visit>
void ForEachCertificateList(const VOID* certificates, UINT64 length, Visit visit) {
  const UINT8 count = length == 0 ? 0 : *static_cast<const UINT8*>(certificates);
  for (UINT8 i = 0; i < count; ++i) {
    const UINT64 at = 1 + CERTIFICATE_REFERENCE_SIZE * i;
    if (!RangeWithin(at, CERTIFICATE_REFERENCE_SIZE, length)) return;
    const UINT8* reference = BytesAt(certificates, at);
    const auto* certificate = reinterpret_cast<const VOID*>(static_cast<uintptr_t>(ReadU64(reference + 4)));
    EFI_SIGNATURE_LIST* list = nullptr;
    UINT64 listSize = 0;
    if (EFI_ERROR(BuildSignatureList(certificate, ReadU32(reference), &EFI_CERT_X509_GUID, &list, &listSize))) {
      continue;
    }
    visit(list, listSize);
    FreePool(list);
  }
}

// The table's bytes: its header and the InfoSize of each of its entries.
UINT64 ExecutionInfoTableSize(const UINT8* table) {
  const UINT64 count = ReadU64(table);
  UINT64 size = EXECUTION_INFO_TABLE_HEADER_SIZE;
  for (UINT64 i = 0; i < count; ++i) size += ReadU32(table + size + EXECUTION_INFO_INFO_SIZE_OFFSET);
  return size;
}

bool IsDuplicateEntry(const UINT8* entry, const CHAR16* name, UINT64 nameSize, UINT64 pathSize,
                      const EFI_SIGNATURE_LIST* list) {
  const UINT32 infoSize = ReadU32(entry + EXECUTION_INFO_INFO_SIZE_OFFSET);
  const UINT8* given = reinterpret_cast<const UINT8*>(list);
  const UINT32 signatureSize = ReadU32(given + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
  if (infoSize <= nameSize + EXECUTION_INFO_NAME_OFFSET) return false;
  if (!BytesEqual(entry + EXECUTION_INFO_NAME_OFFSET, name, nameSize)) return false;
  const UINT64 listOffset = EXECUTION_INFO_NAME_OFFSET + nameSize + pathSize;
  if (infoSize < listOffset + sizeof(EFI_SIGNATURE_LIST) + signatureSize) return false;
  const UINT8* recorded = entry + listOffset;
  if (!BytesEqual(recorded, given, sizeof(EFI_GUID))) return false;
  if (ReadU32(recorded + offsetof(EFI_SIGNATURE_LIST, SignatureSize)) != signatureSize) return false;
  return BytesEqual(recorded + sizeof(EFI_SIGNATURE_LIST), given + sizeof(EFI_SIGNATURE_LIST), signatureSize);
}

bool TableHoldsDuplicate(const UINT8* table, const CHAR16* name, UINT64 nameSize, UINT64 pathSize,
                         const EFI_SIGNATURE_LIST* list) {
  const UINT64 count = ReadU64(table);
  UINT64 at = EXECUTION_INFO_TABLE_HEADER_SIZE;
  for (UINT64 i = 0; i < count; ++i) {
    if (IsDuplicateEntry(table + at, name, nameSize, pathSize, list)) return true;
    at += ReadU32(table + at + EXECUTION_INFO_INFO_SIZE_OFFSET);
  }
  return false;
}

}  // namespace

EFI_STATUS BuildSignatureList(const VOID* data, UINT64 n, const EFI_GUID* type, EFI_SIGNATURE_LIST** list,
                              UINT64* listSize) {
  *list = nullptr;
  // SignatureListSize is a u32: a larger list cannot be described.
  if (n > 0xFFFFFFFFULL - ONE_ENTRY_LIST_OVERHEAD) return EFI_OUT_OF_RESOURCES;
  UINT8* bytes = static_cast<UINT8*>(AllocateZeroedPool(n + ONE_ENTRY_LIST_OVERHEAD));
  if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyBytes(bytes + offsetof(EFI_SIGNATURE_LIST, SignatureType), type, sizeof(EFI_GUID));
  const UINT32 total = static_cast<UINT32>(n + ONE_ENTRY_LIST_OVERHEAD);
  const UINT32 entrySize = static_cast<UINT32>(n + sizeof(EFI_SIGNATURE_DATA));
  CopyBytes(bytes + offsetof(EFI_SIGNATURE_LIST, SignatureListSize), &total, sizeof total);
  CopyBytes(bytes + offsetof(EFI_SIGNATURE_LIST, SignatureSize), &entrySize, sizeof entrySize);
  CopyBytes(bytes + ONE_ENTRY_LIST_OVERHEAD, data, n);
  *list = reinterpret_cast<EFI_SIGNATURE_LIST*>(bytes);
  *listSize = total;
  return EFI_SUCCESS;
}

void AppendExecutionInfo(UINT32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* devicePath,
                         const EFI_SIGNATURE_LIST* list, UINT64 listSize) {
  if (devicePath == nullptr) return;
  const UINT64 nameSize = name != nullptr ? (WideStrLength(name) + 1) * sizeof(CHAR16) : sizeof(CHAR16);
  const UINT64 pathSize = DevicePathByteSize(devicePath);
  if (list == nullptr) listSize = 0;

  VOID* existing = nullptr;
  FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, &existing);
  const UINT8* oldTable = static_cast<const UINT8*>(existing);
  const UINT64 oldSize = oldTable != nullptr ? ExecutionInfoTableSize(oldTable) : EXECUTION_INFO_TABLE_HEADER_SIZE;
  const UINT64 oldCount = oldTable != nullptr ? ReadU64(oldTable) : 0;

  if (oldTable != nullptr && name != nullptr && list != nullptr &&
      TableHoldsDuplicate(oldTable, name, nameSize, pathSize, list)) {
    return;
  }

  const UINT64 infoSize = EXECUTION_INFO_NAME_OFFSET + nameSize + pathSize + listSize;
  // InfoSize is a u32, and the new table must not wrap.
  if (infoSize > 0xFFFFFFFFULL || infoSize > ~0ULL - oldSize) return;
  UINT8* table = static_cast<UINT8*>(AllocateRuntimePool(oldSize + infoSize));
  if (table == nullptr) return;
  if (oldTable != nullptr) CopyBytes(table, oldTable, oldSize);
  const UINT64 newCount = oldCount + 1;
  CopyBytes(table, &newCount, sizeof newCount);

  UINT8* entry = table + oldSize;
  const UINT32 infoSize32 = static_cast<UINT32>(infoSize);
  CopyBytes(entry + EXECUTION_INFO_ACTION_OFFSET, &action, sizeof action);
  CopyBytes(entry + EXECUTION_INFO_INFO_SIZE_OFFSET, &infoSize32, sizeof infoSize32);
  UINT8* at = entry + EXECUTION_INFO_NAME_OFFSET;
  if (name != nullptr) {
    CopyBytes(at, name, nameSize);
  } else {
    ZeroBytes(at, nameSize);
  }
  at += nameSize;
  CopyBytes(at, devicePath, pathSize);
  at += pathSize;
  if (listSize != 0) CopyBytes(at, list, listSize);

  // Until the new table is installed the old one is still published, and must stay allocated.
  if (EFI_ERROR(FirmwareContext.BootServices->InstallConfigurationTable(&EFI_IMAGE_SECURITY_DATABASE_GUID, table))) {
    FreePool(table);
    return;
  }
  if (oldTable != nullptr) FreePool(const_cast<UINT8*>(oldTable));
}

void RecordCertificates(const VOID* certificates, UINT64 length, UINT32 action, const CHAR16* name,
                        const EFI_DEVICE_PATH_PROTOCOL* devicePath) {
  ForEachCertificateList(certificates, length, [&](const EFI_SIGNATURE_LIST* list, UINT64 listSize) {
    AppendExecutionInfo(action, name, devicePath, list, listSize);
  });
}

void EnrolCertificates(const VOID* certificates, UINT64 length) {
  ForEachCertificateList(certificates, length, [](const EFI_SIGNATURE_LIST* list, UINT64 listSize) {
    UINT8* buffer = static_cast<UINT8*>(AllocateBootPool(listSize + sizeof(EFI_VARIABLE_AUTHENTICATION_2)));
    if (buffer == nullptr) return;
    FillAuthenticationHeader(buffer);
    CopyBytes(buffer + sizeof(EFI_VARIABLE_AUTHENTICATION_2), list, listSize);
    FirmwareContext.RuntimeServices->SetVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, DB_APPEND_ATTRIBUTES,
                                                 listSize + sizeof(EFI_VARIABLE_AUTHENTICATION_2), buffer);
    FreePool(buffer);
  });
}

void FillAuthenticationHeader(VOID* header) {
  EFI_TIME time = DEFAULT_AUTHENTICATION_TIME;
  if (FirmwareContext.RuntimeServices != nullptr) {
    FirmwareContext.RuntimeServices->GetTime(&time, nullptr);
    time.Pad1 = 0;
    time.Nanosecond = 0;
    time.TimeZone = 0;
    time.Daylight = 0;
    time.Pad2 = 0;
  }
  EFI_VARIABLE_AUTHENTICATION_2 authentication = {};
  authentication.TimeStamp = time;
  authentication.AuthInfo.Hdr.dwLength = sizeof(WIN_CERTIFICATE_UEFI_GUID);
  authentication.AuthInfo.Hdr.wRevision = WIN_CERT_REVISION_2_0;
  authentication.AuthInfo.Hdr.wCertificateType = WIN_CERT_TYPE_EFI_GUID;
  authentication.AuthInfo.CertType = EFI_CERT_TYPE_PKCS7_GUID;
  CopyBytes(header, &authentication, sizeof authentication);
}
