// SPDX-License-Identifier: MIT
// Arbitrary bytes as a PKCS#7 ContentInfo: the parse that takes a SignedData's certificates from
// the certificate cache must give what d2i_PKCS7 gives, refusal for refusal and byte for byte.
// The cache is kept between inputs on purpose: a certificate an earlier input left must give the
// same parse as a fresh one. Each input is parsed twice, so its own certificates are met warm too.
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/crypto/pkcs7_parse.hpp"

namespace {

std::optional<std::vector<uint8_t>> Encoded(PKCS7* pkcs7) {
  if (pkcs7 == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int size = i2d_PKCS7(pkcs7, &der);
  PKCS7_free(pkcs7);
  std::vector<uint8_t> bytes;
  if (size > 0) bytes.assign(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > LONG_MAX) return 0;
  const unsigned char* at = data;
  const std::optional<std::vector<uint8_t>> plain = Encoded(d2i_PKCS7(nullptr, &at, static_cast<long>(size)));
  for (int round = 0; round < 2; ++round) {
    if (Encoded(imagegate::ParsePkcs7(data, size)) != plain) std::abort();
  }
  ERR_clear_error();
  return 0;
}
