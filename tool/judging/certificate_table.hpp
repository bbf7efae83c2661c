// SPDX-License-Identifier: MIT
// The Authenticode signatures of an image, read from its certificate table for the reports:
// the verdicts are always the driver's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/crypto/authenticode_signed_data.hpp"

namespace imagegate {

struct ImageSignature {
  uint64_t entryOffset = 0;  // of its WIN_CERTIFICATE in the file
  std::unique_ptr<AuthenticodeSignedData> signedData;
};

// Where a certificate-table entry's signed data lies in the file.
struct SignatureLocation {
  uint64_t entryOffset = 0;  // of its WIN_CERTIFICATE
  uint64_t dataOffset = 0;
  uint64_t dataSize = 0;
};

// Each certificate-table entry the driver would check, in table order, walked as the driver
// walks it. None for a file without a PE header or whose table does not lie inside it.
std::vector<SignatureLocation> ImageSignatureLocations(std::span<const uint8_t> image);

// The signed data of each of those entries, parsed; signed data OpenSSL cannot read is left out.
std::vector<ImageSignature> ReadImageSignatures(std::span<const uint8_t> image);

}  // namespace imagegate
