// SPDX-License-Identifier: MIT

#include "signature_list_builder.hpp"

#include <cstring>

#include "driver/include/guids.hpp"
#include "driver/include/signature_list.hpp"

namespace imagegate {
namespace {

void AppendBytes(std::vector<uint8_t>& to, const void* bytes, size_t size) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  to.insert(to.end(), at, at + size);
}

}  // namespace

std::vector<uint8_t> BuildSignatureListBytes(const EFI_GUID& type, const std::vector<std::vector<uint8_t>>& entries,
                                             uint32_t entrySize, const EFI_GUID& owner) {
  const uint32_t signatureSize = static_cast<uint32_t>(sizeof(EFI_SIGNATURE_DATA)) + entrySize;
  const EFI_SIGNATURE_LIST header = {
      type, static_cast<uint32_t>(sizeof(EFI_SIGNATURE_LIST) + signatureSize * entries.size()), 0, signatureSize};
  std::vector<uint8_t> list;
  AppendBytes(list, &header, sizeof header);
  for (std::vector<uint8_t> entry : entries) {
    entry.resize(entrySize);
    AppendBytes(list, &owner, sizeof owner);
    AppendBytes(list, entry.data(), entry.size());
  }
  return list;
}

std::vector<uint8_t> BuildCertificateListBytes(const std::vector<uint8_t>& der, const EFI_GUID& owner) {
  return BuildSignatureListBytes(EFI_CERT_X509_GUID, {der}, static_cast<uint32_t>(der.size()), owner);
}

}  // namespace imagegate
