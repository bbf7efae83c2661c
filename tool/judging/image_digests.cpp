// SPDX-License-Identifier: MIT

#include "image_digests.hpp"

#include "driver/verify/image_digest.hpp"

namespace imagegate {

ImageDigests ComputeImageDigests(std::span<const uint8_t> image, std::span<const UINT32> algorithms) {
  ImageDigests result;
  if (!AcceptImageHeaders(image.data(), image.size(), &result.headers)) {
    if (EFI_ERROR(result.headers.ReaderStatus)) {
      result.refusal = DigestRefusal::HeaderReader;
    } else {
      result.refusal = result.headers.Fault == IMAGE_FAULT_TE_IMAGE ? DigestRefusal::TeImage : DigestRefusal::NoPeHeader;
    }
  }
  for (size_t i = 0; i < algorithms.size() && result.refusal == DigestRefusal::None; ++i) {
    if (!ComputeImageDigest(algorithms[i])) {
      result.refusal = DigestRefusal::Layout;
      result.digests.clear();
    } else {
      result.digests.emplace_back(ImageDigest.Bytes, ImageDigest.Bytes + ImageDigest.Size);
    }
  }
  CurrentImage = {nullptr, 0, 0, nullptr};
  return result;
}

}  // namespace imagegate
