// SPDX-License-Identifier: MIT
// GetVariable and SetVariable over an in-memory map: create, replace, delete, append write,
// signature-database merging and the stripping of time-based authentication headers.
#include "variable_store.hpp"

#include <cstring>
#include <span>

#include "driver/include/bytes.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/uefi_tables.hpp"
#include "platform/inputs/signature_list_append.hpp"

namespace imagegate {

namespace {

constexpr UINT32 kAccessAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// EFI_VARIABLE_AUTHENTICATION_2 is an EFI_TIME followed by a WIN_CERTIFICATE_UEFI_GUID whose
// dwLength counts its own 8-byte header, its CertType GUID and the certificate data.
constexpr uint64_t kTimeStampSize = sizeof(EFI_TIME);
constexpr uint64_t kSmallestCertificate = 8 + sizeof(EFI_GUID);

// Narrows payload to the bytes after the header. The signature is not checked: the simulated
// platform trusts every writer.
bool StripAuthenticationHeader(std::span<const uint8_t>& payload) {
  if (!RangeWithin(kTimeStampSize, sizeof(UINT32), payload.size())) return false;
  const uint64_t certificateSize = ReadU32(payload.data() + kTimeStampSize);
  if (certificateSize < kSmallestCertificate || !RangeWithin(kTimeStampSize, certificateSize, payload.size())) {
    return false;
  }
  payload = payload.subspan(kTimeStampSize + certificateSize);
  return true;
}

bool IsSignatureDatabase(std::u16string_view name, const EFI_GUID& vendor) {
  if (CompareGuid(vendor, EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    return name == u"db" || name == u"dbx" || name == u"dbt" || name == u"dbr";
  }
  return CompareGuid(vendor, EFI_GLOBAL_VARIABLE) && name == u"KEK";
}

}  // namespace

VariableStore::Key VariableStore::MakeKey(std::u16string_view name, const EFI_GUID& vendor) {
  Key key{std::u16string(name), {}};
  std::memcpy(key.second.data(), &vendor, sizeof vendor);
  return key;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID& vendor, UINT32* attributes,
                                      UINTN* dataSize, void* data) const {
  if (name == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const Key key = MakeKey(name, vendor);
  if (auto failure = failedReads_.find(key); failure != failedReads_.end()) return failure->second;
  auto found = variables_.find(key);
  if (found == variables_.end()) return EFI_NOT_FOUND;

  const Variable& variable = found->second;
  const bool fits = *dataSize >= variable.data.size();
  if (fits && data == nullptr && *dataSize != 0) return EFI_INVALID_PARAMETER;
  if (attributes != nullptr) *attributes = variable.attributes;
  *dataSize = variable.data.size();
  if (!fits) return EFI_BUFFER_TOO_SMALL;
  if (!variable.data.empty()) std::memcpy(data, variable.data.data(), variable.data.size());
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16* name, const EFI_GUID& vendor, UINT32 attributes,
                                      UINTN dataSize, const void* data) {
  if (name == nullptr || name[0] == 0 || (data == nullptr && dataSize != 0)) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  std::span<const uint8_t> payload(static_cast<const uint8_t*>(data), dataSize);
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 &&
      !StripAuthenticationHeader(payload)) {
    return EFI_INVALID_PARAMETER;
  }

  const Key key = MakeKey(name, vendor);
  auto found = variables_.find(key);
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if ((attributes & kAccessAttributes) == 0 || (payload.empty() && !append)) {
    if (found == variables_.end()) return EFI_NOT_FOUND;
    variables_.erase(found);
    return EFI_SUCCESS;
  }

  std::vector<uint8_t> value;
  if (append && found != variables_.end()) value = found->second.data;
  if (append && IsSignatureDatabase(name, vendor)) {
    if (!AppendNewSignatures(value, payload)) return EFI_INVALID_PARAMETER;
  } else {
    value.insert(value.end(), payload.begin(), payload.end());
  }
  // An append that adds nothing to a missing variable leaves it missing: SetVariable never
  // creates an empty variable.
  if (found == variables_.end() && value.empty()) return EFI_SUCCESS;
  variables_[key] = Variable{attributes & ~EFI_VARIABLE_APPEND_WRITE, std::move(value)};
  return EFI_SUCCESS;
}

void VariableStore::Set(std::u16string_view name, const EFI_GUID& vendor, UINT32 attributes,
                        std::vector<uint8_t> bytes) {
  variables_[MakeKey(name, vendor)] = Variable{attributes, std::move(bytes)};
}

std::optional<std::vector<uint8_t>> VariableStore::Get(std::u16string_view name, const EFI_GUID& vendor) const {
  auto found = variables_.find(MakeKey(name, vendor));
  if (found == variables_.end()) return std::nullopt;
  return found->second.data;
}

void VariableStore::FailReads(std::u16string_view name, const EFI_GUID& vendor, EFI_STATUS status) {
  failedReads_[MakeKey(name, vendor)] = status;
}

}  // namespace imagegate
