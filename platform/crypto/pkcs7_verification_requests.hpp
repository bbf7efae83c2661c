// SPDX-License-Identifier: MIT
// The Pkcs7Request operations the verification handler asks of one held signed data: trusted by
// a "db" entry, named by a "dbx" entry, timestamped under a "dbt" entry, and its certificates.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "authenticode_signed_data.hpp"
#include "driver/include/uefi_types.hpp"

namespace imagegate {

// The DER certificates that the CertificateLists handed out point into; they live as long as
// the signed data they came from is held.
using CertificateStorage = std::vector<std::vector<uint8_t>>;

// Allocates the pool buffer that the caller of Pkcs7Request frees with FreePool.
using PoolAllocator = std::function<VOID*(UINT64 size)>;

EFI_STATUS AnswerVerificationRequest(const AuthenticodeSignedData& signedData, const UINT8* reference,
                                     UINT64 referenceSize, VOID** data, UINT64* dataSize, UINT8 operation,
                                     CertificateStorage& storage, const PoolAllocator& allocate);

}  // namespace imagegate
