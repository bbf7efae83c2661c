#include "image_digest.hpp"

#include "../include/bytes.hpp"

constinit ImageDigestRecord ImageDigest = {DIGEST_NONE, {}, {}, 0};

void ResetImageDigest() {
  ZeroBytes(&ImageDigest, sizeof ImageDigest);
  ImageDigest.Algorithm = DIGEST_NONE;
}
