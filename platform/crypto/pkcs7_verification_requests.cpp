// SPDX-License-Identifier: MIT

#include "pkcs7_verification_requests.hpp"

#include <cstring>

#include "driver/include/crypto_service.hpp"

namespace imagegate {
namespace {

// The image digest the driver passes: data points to a pointer to its bytes, dataSize to its length.
bool ReadDigest(VOID** data, const UINT64* dataSize, const UINT8** digest, UINT64* size) {
  if (data == nullptr || *data == nullptr || dataSize == nullptr) return false;
  *digest = static_cast<const UINT8*>(*data);
  *size = *dataSize;
  return true;
}

// A CertificateList: a count byte, then per certificate a u32 length and a u64 address.
EFI_STATUS HandOutCertificates(const std::vector<X509*>& certificates, VOID** data, UINT64* dataSize,
                               CertificateStorage& storage, const PoolAllocator& allocate) {
  if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  *dataSize = 0;
  if (certificates.empty()) return EFI_NOT_FOUND;
  // The count is one byte; a signature with more certificates than that hands out the first 255.
  const size_t count = certificates.size() > 255 ? 255 : certificates.size();
  std::vector<uint8_t> list = {static_cast<uint8_t>(count)};
  for (size_t i = 0; i < count; ++i) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificates[i], &der);
    if (size <= 0) return EFI_DEVICE_ERROR;
    storage.emplace_back(der, der + size);
    OPENSSL_free(der);
    const uint32_t length = static_cast<uint32_t>(size);
    const uint64_t address = reinterpret_cast<uintptr_t>(storage.back().data());
    list.insert(list.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
    list.insert(list.end(), reinterpret_cast<const uint8_t*>(&address), reinterpret_cast<const uint8_t*>(&address) + 8);
  }
  VOID* buffer = allocate(list.size());
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(buffer, list.data(), list.size());
  *data = buffer;
  *dataSize = list.size();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS AnswerVerificationRequest(const AuthenticodeSignedData& signedData, const UINT8* reference,
                                     UINT64 referenceSize, VOID** data, UINT64* dataSize, UINT8 operation,
                                     CertificateStorage& storage, const PoolAllocator& allocate) {
  const UINT8* digest = nullptr;
  UINT64 digestSize = 0;
  switch (operation) {
    case P7_OP_VERIFY_TRUSTED:
      if (reference == nullptr || !ReadDigest(data, dataSize, &digest, &digestSize)) return EFI_INVALID_PARAMETER;
      return signedData.VerifiesUnder(reference, referenceSize, digest, digestSize) ? EFI_SUCCESS
                                                                                     : EFI_SECURITY_VIOLATION;
    case P7_OP_CHECK_FORBIDDEN:
      if (reference == nullptr) return EFI_INVALID_PARAMETER;
      return signedData.IsNamedBy(reference, referenceSize) ? EFI_SUCCESS : EFI_NOT_FOUND;
    case P7_OP_TIMESTAMP_TIME: {
      if (reference == nullptr || !ReadDigest(data, dataSize, &digest, &digestSize)) return EFI_INVALID_PARAMETER;
      const std::optional<int64_t> time = signedData.TimestampTimeUnder(reference, referenceSize);
      if (!time.has_value()) return EFI_NOT_FOUND;
      *dataSize = static_cast<UINT64>(*time);
      return EFI_SUCCESS;
    }
    case P7_OP_SIGNER_CERTS:
      return HandOutCertificates(signedData.SignerChain(), data, dataSize, storage, allocate);
    case P7_OP_OTHER_CERTS:
      return HandOutCertificates(signedData.OtherCertificates(), data, dataSize, storage, allocate);
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace imagegate
