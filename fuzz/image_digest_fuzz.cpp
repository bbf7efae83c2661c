// SPDX-License-Identifier: MIT
// Arbitrary bytes as an image: the header reader through ReadVerifiedImage and, when it accepts
// them, the SHA-256 Authenticode digest through the host crypto service. A fresh platform per
// input keeps runs independent; a section copy left allocated is a finding too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/crypto/crypto_service.hpp"
#include "driver/verify/image_digest.hpp"
#include "driver/verify/pe_reader.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/dxe/firmware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  imagegate::Firmware firmware;
  firmware.StartDriver(imagegate::LinkedDriver());
  imagegate::HostCryptoService crypto;
  CryptoService = crypto.Interface();

  // A buffer of exactly the input's size, so that any read past its end is caught.
  std::vector<uint8_t> image(data, data + size);
  CurrentImage = {image.data(), image.size(), 0, nullptr};
  PeImageContext context = {};
  context.Reader = ReadVerifiedImage;
  context.ReaderData = image.data();
  if (!EFI_ERROR(PeDescribeImage(&context))) {
    CurrentImage.HeaderOffset = context.HeaderOffset;
    CurrentImage.PeHeader = image.data() + context.HeaderOffset;
    const size_t outstanding = firmware.PoolServices().OutstandingCount();
    ComputeImageDigest(DIGEST_SHA256);
    if (firmware.PoolServices().OutstandingCount() != outstanding || !firmware.Misuse().empty()) std::abort();
  }
  CryptoService = nullptr;
  return 0;
}
