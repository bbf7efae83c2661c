// SPDX-License-Identifier: MIT
// HashRegions over OpenSSL's EVP digests, and the PKCS#7 requests over one held
// AuthenticodeSignedData.
#include "crypto_service.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto_cache.hpp"
#include "hashed_range_release.hpp"
#include "driver/include/guids.hpp"
#include "platform/dxe/firmware.hpp"
#include "pkcs7_verification_requests.hpp"

namespace imagegate {

namespace {

const EVP_MD* DigestFor(const EFI_GUID* algorithm) {
  if (CompareGuid(*algorithm, EFI_HASH_ALGORITHM_SHA1_GUID)) return FetchedDigest(DigestName::Sha1);
  if (CompareGuid(*algorithm, EFI_HASH_ALGORITHM_SHA256_GUID)) return FetchedDigest(DigestName::Sha256);
  if (CompareGuid(*algorithm, EFI_HASH_ALGORITHM_SHA384_GUID)) return FetchedDigest(DigestName::Sha384);
  if (CompareGuid(*algorithm, EFI_HASH_ALGORITHM_SHA512_GUID)) return FetchedDigest(DigestName::Sha512);
  return nullptr;
}

// Hashes one region in steps that end on multiples of HASH_RELEASE_STEP, telling the watches of
// each step once it is read: a step's pages are then whole, except the region's first and last.
bool UpdateAndReport(EVP_MD_CTX* context, const UINT8* start, UINT64 length) {
  const auto address = reinterpret_cast<uintptr_t>(start);
  UINT64 done = 0;
  while (done < length) {
    const UINT64 toStepEnd = HASH_RELEASE_STEP - (address + done) % HASH_RELEASE_STEP;
    const UINT64 step = length - done < toStepEnd ? length - done : toStepEnd;
    if (EVP_DigestUpdate(context, start + done, step) != 1) return false;
    ReportHashedRange(start + done, step);
    done += step;
  }
  return true;
}

struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

}  // namespace

HostCryptoService::HostCryptoService(FaultInjector* faults)
    : binding_{{nullptr, &Pkcs7RequestThunk, &HashRegionsThunk}, this}, faults_(faults) {}

HostCryptoService::~HostCryptoService() = default;

EFI_STATUS HostCryptoService::Install(Firmware& firmware) {
  firmware_ = &firmware;
  EFI_HANDLE handle = nullptr;
  return firmware.InstallProtocols(&handle, {{CRYPTO_SERVICE_PROTOCOL_GUID, Interface()}});
}

EFI_STATUS EFIAPI HostCryptoService::Pkcs7RequestThunk(CRYPTO_SERVICE_PROTOCOL* self, const UINT8* signedData,
                                                       UINT64 signedDataSize, const UINT8* reference,
                                                       UINT64 referenceSize, VOID** data, UINT64* dataSize,
                                                       UINT8 operation, UINT32 flags) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Binding*>(self)->owner->Pkcs7Request(signedData, signedDataSize, reference, referenceSize,
                                                               data, dataSize, operation, flags);
}

EFI_STATUS EFIAPI HostCryptoService::HashRegionsThunk(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm,
                                                      UINT64 count, const UINT8* const* starts, const UINT64* lengths,
                                                      UINT8* output) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Binding*>(self)->owner->HashRegions(algorithm, count, starts, lengths, output);
}

EFI_STATUS HostCryptoService::HashRegions(const EFI_GUID* algorithm, UINT64 count, const UINT8* const* starts,
                                          const UINT64* lengths, UINT8* output) {
  const EFI_STATUS status = AnswerHashRegions(algorithm, count, starts, lengths, output);
  if (recording_) {
    CryptoCallRecord record;
    record.kind = CryptoCallRecord::Kind::HashRegions;
    record.status = status;
    if (algorithm != nullptr) record.algorithm = *algorithm;
    const EVP_MD* digest = algorithm != nullptr ? DigestFor(algorithm) : nullptr;
    if (!EFI_ERROR(status) && digest != nullptr) {
      record.digest.assign(output, output + EVP_MD_get_size(digest));
    }
    records_.push_back(std::move(record));
  }
  return status;
}

EFI_STATUS HostCryptoService::AnswerHashRegions(const EFI_GUID* algorithm, UINT64 count, const UINT8* const* starts,
                                                const UINT64* lengths, UINT8* output) {
  if (InjectedFailure()) return EFI_DEVICE_ERROR;
  if (algorithm == nullptr || starts == nullptr || lengths == nullptr || output == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (count < HASH_REGIONS_MIN || count > HASH_REGIONS_MAX) return EFI_INVALID_PARAMETER;
  const EVP_MD* digest = DigestFor(algorithm);
  if (digest == nullptr) return EFI_UNSUPPORTED;
  for (UINT64 index = 0; index < count; ++index) {
    if (starts[index] == nullptr && lengths[index] != 0) return EFI_INVALID_PARAMETER;
  }

  DigestContext context;
  if (context.context == nullptr || EVP_DigestInit_ex(context.context, digest, nullptr) != 1) {
    ERR_clear_error();
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT64 index = 0; index < count; ++index) {
    if (!UpdateAndReport(context.context, starts[index], lengths[index])) {
      ERR_clear_error();
      return EFI_DEVICE_ERROR;
    }
  }
  unsigned char result[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.context, result, &size) != 1 || size > HASH_OUTPUT_SIZE) {
    ERR_clear_error();
    return EFI_DEVICE_ERROR;
  }
  std::memcpy(output, result, size);
  return EFI_SUCCESS;
}

const AuthenticodeSignedData* HostCryptoService::SignedDataFor(const UINT8* signedData, UINT64 size) {
  const bool same =
      held_ != nullptr && heldBytes_.size() == size && std::memcmp(heldBytes_.data(), signedData, size) == 0;
  if (same) return held_.get();
  Release();
  ++parseCount_;
  std::unique_ptr<AuthenticodeSignedData> parsed = AuthenticodeSignedData::Parse(signedData, size);
  if (parsed == nullptr) return nullptr;
  heldBytes_.assign(signedData, signedData + size);
  heldAt_ = signedData;
  held_ = std::move(parsed);
  return held_.get();
}

void HostCryptoService::Release() {
  if (keepingParses_ && held_ != nullptr) kept_.push_back({heldAt_, heldBytes_.size(), std::move(held_)});
  held_.reset();
  heldBytes_.clear();
  heldAt_ = nullptr;
  certificates_.clear();
}

std::vector<KeptSignedData> HostCryptoService::TakeParses() {
  Release();
  std::vector<KeptSignedData> taken;
  taken.swap(kept_);
  return taken;
}

VOID* HostCryptoService::AllocateForCaller(UINT64 size) {
  VOID* buffer = nullptr;
  if (firmware_ == nullptr ||
      EFI_ERROR(firmware_->BootServices()->AllocatePool(EfiBootServicesData, size, &buffer))) {
    return nullptr;
  }
  return buffer;
}

EFI_STATUS HostCryptoService::Pkcs7Request(const UINT8* signedData, UINT64 signedDataSize, const UINT8* reference,
                                           UINT64 referenceSize, VOID** data, UINT64* dataSize, UINT8 operation,
                                           UINT32 /*flags*/) {
  if (!recording_) return AnswerPkcs7Request(signedData, signedDataSize, reference, referenceSize, data, dataSize, operation);
  CryptoCallRecord record;
  record.operation = operation;
  record.signedData = signedData;
  record.signedDataSize = signedDataSize;
  if (reference != nullptr) record.reference.assign(reference, reference + referenceSize);
  // P7_OP_DIGEST_ALGORITHM answers in the byte that *data points to.
  const UINT8* cell = operation == P7_OP_DIGEST_ALGORITHM && data != nullptr ? static_cast<const UINT8*>(*data) : nullptr;
  record.status = AnswerPkcs7Request(signedData, signedDataSize, reference, referenceSize, data, dataSize, operation);
  if (dataSize != nullptr) record.sizeCell = *dataSize;
  if (cell != nullptr && !EFI_ERROR(record.status)) record.digestAlgorithm = *cell;
  const EFI_STATUS status = record.status;
  records_.push_back(std::move(record));
  return status;
}

EFI_STATUS HostCryptoService::AnswerPkcs7Request(const UINT8* signedData, UINT64 signedDataSize,
                                                 const UINT8* reference, UINT64 referenceSize, VOID** data,
                                                 UINT64* dataSize, UINT8 operation) {
  if (InjectedFailure()) return EFI_DEVICE_ERROR;
  if (operation == P7_OP_DONE) {
    Release();
    return EFI_SUCCESS;
  }
  if (signedData == nullptr || signedDataSize == 0) return EFI_INVALID_PARAMETER;

  switch (operation) {
    case P7_OP_DIGEST_ALGORITHM: {
      if (data == nullptr || *data == nullptr) return EFI_INVALID_PARAMETER;
      const AuthenticodeSignedData* parsed = SignedDataFor(signedData, signedDataSize);
      if (parsed == nullptr) return EFI_INVALID_PARAMETER;
      const std::optional<uint8_t> algorithm = parsed->DigestAlgorithm();
      if (!algorithm.has_value()) return EFI_UNSUPPORTED;
      *static_cast<UINT8*>(*data) = *algorithm;
      return EFI_SUCCESS;
    }
    default: {
      const AuthenticodeSignedData* parsed = SignedDataFor(signedData, signedDataSize);
      if (parsed == nullptr) return EFI_INVALID_PARAMETER;
      return AnswerVerificationRequest(*parsed, reference, referenceSize, data, dataSize, operation, certificates_,
                                       [this](UINT64 size) { return AllocateForCaller(size); });
    }
  }
}

}  // namespace imagegate
