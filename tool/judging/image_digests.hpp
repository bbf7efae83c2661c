// SPDX-License-Identifier: MIT
// The Authenticode digests of an image as the driver computes them before it checks one: through
// the driver's own header check, then its digest. The caller provides the crypto service and
// the pool the digest allocates from.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver/verify/image_headers.hpp"

namespace imagegate {

enum class DigestRefusal {
  None,
  HeaderReader,    // the header reader refused the image: headers.ReaderStatus and its context say why
  TeImage,         // a TE image, which has no Authenticode digest
  NoPeHeader,      // no PE signature and headers where the DOS header puts them
  Layout,          // the sections, trailing data and certificate table do not add up to the file
};

struct ImageDigests {
  DigestRefusal refusal = DigestRefusal::None;
  ImageHeaderCheck headers{};
  std::vector<std::vector<uint8_t>> digests;  // one for each algorithm asked, when nothing refused
};

// The image's digest of each algorithm in turn; the first that cannot be computed refuses them all.
ImageDigests ComputeImageDigests(std::span<const uint8_t> image, std::span<const UINT32> algorithms);

}  // namespace imagegate
