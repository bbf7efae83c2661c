// SPDX-License-Identifier: MIT
// Known GUIDs by their UEFI and PI names; others in 8-4-4-4-12 form.
#include "guid_names.hpp"

#include <cstdio>

#include "driver/include/guids.hpp"

namespace imagegate {

std::string GuidText(const EFI_GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string GuidName(const EFI_GUID& guid) {
  struct Named {
    const EFI_GUID* guid;
    const char* name;
  };
  static const Named names[] = {
      {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
      {&EFI_DEVICE_PATH_PROTOCOL_GUID, "EFI_DEVICE_PATH_PROTOCOL"},
      {&EFI_SECURITY_ARCH_PROTOCOL_GUID, "EFI_SECURITY_ARCH_PROTOCOL"},
      {&EFI_SECURITY2_ARCH_PROTOCOL_GUID, "EFI_SECURITY2_ARCH_PROTOCOL"},
      {&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "EFI_STATUS_CODE_RUNTIME_PROTOCOL"},
      {&PCD_PROTOCOL_GUID, "PCD_PROTOCOL"},
      {&EFI_HOB_LIST_GUID, "EFI_HOB_LIST"},
      {&EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE"},
      {&EFI_IMAGE_SECURITY_DATABASE_GUID, "EFI_IMAGE_SECURITY_DATABASE_GUID"},
      {&EFI_CERT_SHA1_GUID, "EFI_CERT_SHA1_GUID"},
      {&EFI_CERT_SHA256_GUID, "EFI_CERT_SHA256_GUID"},
      {&EFI_CERT_SHA384_GUID, "EFI_CERT_SHA384_GUID"},
      {&EFI_CERT_SHA512_GUID, "EFI_CERT_SHA512_GUID"},
      {&EFI_CERT_X509_GUID, "EFI_CERT_X509_GUID"},
      {&EFI_CERT_X509_SHA256_GUID, "EFI_CERT_X509_SHA256_GUID"},
      {&EFI_CERT_X509_SHA384_GUID, "EFI_CERT_X509_SHA384_GUID"},
      {&EFI_CERT_X509_SHA512_GUID, "EFI_CERT_X509_SHA512_GUID"},
      {&EFI_CERT_TYPE_PKCS7_GUID, "EFI_CERT_TYPE_PKCS7_GUID"},
  };
  for (const Named& named : names) {
    if (CompareGuid(*named.guid, guid)) return named.name;
  }
  return GuidText(guid);
}

std::optional<EFI_GUID> ParseGuid(const std::string& text) {
  unsigned int parts[11];
  char tail = 0;
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &parts[4], &parts[5], &parts[6], &parts[7], &parts[8], &parts[9], &parts[10], &tail) != 11) {
    return std::nullopt;
  }
  EFI_GUID guid{parts[0], static_cast<UINT16>(parts[1]), static_cast<UINT16>(parts[2]), {}};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<UINT8>(parts[3 + i]);
  return guid;
}

}  // namespace imagegate
