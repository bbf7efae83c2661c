// The Authenticode signatures of an image, read from its certificate table for the reports:
// the verdicts are always the driver's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "authenticode_signed_data.hpp"

namespace imagegate {

struct ImageSignature {
  uint64_t entryOffset = 0;  // of its WIN_CERTIFICATE in the file
  std::unique_ptr<AuthenticodeSignedData> signedData;
};

// The signed data of each certificate-table entry the driver would check, in table order, walked
// as the driver walks it; signed data OpenSSL cannot read is left out. None for a file that is no
// PE image or whose table does not lie inside it.
std::vector<ImageSignature> ReadImageSignatures(std::span<const uint8_t> image);

}  // namespace imagegate
