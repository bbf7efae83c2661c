// SPDX-License-Identifier: MIT

#include "certificate_table.hpp"

#include <openssl/err.h>

#include "driver/verify/certificate_table_walk.hpp"
#include "driver/verify/image_headers.hpp"

namespace imagegate {

std::vector<SignatureLocation> ImageSignatureLocations(std::span<const uint8_t> image) {
  std::vector<SignatureLocation> signatures;
  const UINT8* peHeader = FindPeHeader(image.data(), image.size());
  const CertificateTableLocation table = peHeader != nullptr ? FindCertificateTable(peHeader) : CertificateTableLocation{0, 0};
  if (table.Size == 0 || uint64_t{table.Offset} + table.Size > image.size()) return signatures;
  CertificateTableWalk walk(image.data(), table.Offset, table.Size);
  SignedDataView signature;
  while (walk.Next(&signature)) signatures.push_back({signature.EntryOffset, signature.DataOffset, signature.Size});
  return signatures;
}

std::vector<ImageSignature> ReadImageSignatures(std::span<const uint8_t> image) {
  std::vector<ImageSignature> signatures;
  for (const SignatureLocation& location : ImageSignatureLocations(image)) {
    std::unique_ptr<AuthenticodeSignedData> signedData =
        AuthenticodeSignedData::Parse(image.data() + location.dataOffset, static_cast<size_t>(location.dataSize));
    if (signedData != nullptr) signatures.push_back({location.entryOffset, std::move(signedData)});
    ERR_clear_error();
  }
  return signatures;
}

}  // namespace imagegate
