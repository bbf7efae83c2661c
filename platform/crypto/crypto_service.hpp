// SPDX-License-Identifier: MIT
// The platform's crypto service, backed by OpenSSL: the CryptoService protocol the driver locates
// and calls for every hash and PKCS#7 question. One parsed signed data is kept between the
// requests about it, until P7_OP_DONE or until a request names different signed data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "authenticode_signed_data.hpp"
#include "pkcs7_verification_requests.hpp"
#include "driver/include/crypto_service.hpp"
#include "platform/dxe/fault_injector.hpp"

namespace imagegate {

class Firmware;

// One call the driver made to the service, as the service saw it and answered it.
struct CryptoCallRecord {
  enum class Kind { Pkcs7Request, HashRegions } kind = Kind::Pkcs7Request;
  EFI_STATUS status = EFI_SUCCESS;
  // Pkcs7Request: the operation, the signed data named, the reference's bytes, the size cell after
  // the call (the timestamp time for P7_OP_TIMESTAMP_TIME) and, for P7_OP_DIGEST_ALGORITHM, the
  // algorithm cell written.
  uint8_t operation = 0;
  const UINT8* signedData = nullptr;
  UINT64 signedDataSize = 0;
  std::vector<uint8_t> reference;
  std::optional<UINT64> sizeCell;
  std::optional<uint8_t> digestAlgorithm;
  // HashRegions: the algorithm and the digest written.
  EFI_GUID algorithm{};
  std::vector<uint8_t> digest;
};

// A signed data the service parsed, kept after it was let go, with where the driver named it.
struct KeptSignedData {
  const UINT8* signedData = nullptr;
  UINT64 size = 0;
  std::unique_ptr<AuthenticodeSignedData> parsed;
};

class HostCryptoService {
 public:
  // With an injector, every call counts one fault-injection call, and a call chosen to fail
  // returns EFI_DEVICE_ERROR without doing anything.
  explicit HostCryptoService(FaultInjector* faults = nullptr);
  ~HostCryptoService();
  HostCryptoService(const HostCryptoService&) = delete;
  HostCryptoService& operator=(const HostCryptoService&) = delete;

  CRYPTO_SERVICE_PROTOCOL* Interface() { return &binding_.protocol; }

  // Installs the protocol, with CRYPTO_SERVICE_PROTOCOL_GUID, on a new handle.
  EFI_STATUS Install(Firmware& firmware);

  EFI_STATUS Pkcs7Request(const UINT8* signedData, UINT64 signedDataSize, const UINT8* reference, UINT64 referenceSize,
                          VOID** data, UINT64* dataSize, UINT8 operation, UINT32 flags);
  EFI_STATUS HashRegions(const EFI_GUID* algorithm, UINT64 count, const UINT8* const* starts, const UINT64* lengths,
                         UINT8* output);

  // Whether a parsed signed data is held, and how many times one was parsed: the keep-and-release
  // rule made visible to tests.
  bool HoldsSignedData() const { return held_ != nullptr; }
  uint64_t ParseCount() const { return parseCount_; }

  // Off unless turned on: then each signed data parsed is kept when it is let go, for a caller
  // that reads the same bytes afterwards and need not parse them again. TakeParses gives what
  // was kept, the one still held last.
  void KeepParses(bool on) { keepingParses_ = on; }
  std::vector<KeptSignedData> TakeParses();

  // Off unless turned on: then every Pkcs7Request and HashRegions call is appended to Records().
  void RecordCalls(bool on) { recording_ = on; }
  const std::vector<CryptoCallRecord>& Records() const { return records_; }

 private:
  // The protocol first, so that the interface pointer the driver passes back finds the service.
  struct Binding {
    CRYPTO_SERVICE_PROTOCOL protocol;
    HostCryptoService* owner;
  };

  static EFI_STATUS EFIAPI Pkcs7RequestThunk(CRYPTO_SERVICE_PROTOCOL* self, const UINT8* signedData,
                                             UINT64 signedDataSize, const UINT8* reference, UINT64 referenceSize,
                                             VOID** data, UINT64* dataSize, UINT8 operation, UINT32 flags);
  static EFI_STATUS EFIAPI HashRegionsThunk(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm, UINT64 count,
                                            const UINT8* const* starts, const UINT64* lengths, UINT8* output);

  EFI_STATUS AnswerPkcs7Request(const UINT8* signedData, UINT64 signedDataSize, const UINT8* reference,
                                UINT64 referenceSize, VOID** data, UINT64* dataSize, UINT8 operation);
  EFI_STATUS AnswerHashRegions(const EFI_GUID* algorithm, UINT64 count, const UINT8* const* starts,
                               const UINT64* lengths, UINT8* output);
  bool InjectedFailure() { return faults_ != nullptr && faults_->NextCallFails(); }
  // The held parse of these bytes, parsing them (and dropping what was held) when they differ.
  const AuthenticodeSignedData* SignedDataFor(const UINT8* signedData, UINT64 size);
  void Release();
  // A pool buffer that the driver frees with FreePool.
  VOID* AllocateForCaller(UINT64 size);

  Binding binding_;
  FaultInjector* faults_;
  std::vector<uint8_t> heldBytes_;
  const UINT8* heldAt_ = nullptr;  // where the driver named the held signed data
  std::unique_ptr<AuthenticodeSignedData> held_;
  bool keepingParses_ = false;
  std::vector<KeptSignedData> kept_;
  CertificateStorage certificates_;
  Firmware* firmware_ = nullptr;
  uint64_t parseCount_ = 0;
  bool recording_ = false;
  std::vector<CryptoCallRecord> records_;
};

}  // namespace imagegate
