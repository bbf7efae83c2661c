// SPDX-License-Identifier: MIT
// Arbitrary bytes as a PKCS#7 ContentInfo: wherever the signature check made without
// PKCS7_verify's per-call set-up gives a verdict, it must be PKCS7_verify's (with
// PKCS7_NOVERIFY), over the content an Authenticode signature signs and over that content with
// one byte changed. Each is checked twice, so that a verify context kept by the first check is
// met by the second.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/crypto/der_element.hpp"
#include "platform/crypto/signer_signature_check.hpp"

namespace {

bool OpenSslVerdict(PKCS7* pkcs7, const std::vector<uint8_t>& content) {
  X509_STORE* store = X509_STORE_new();
  BIO* bytes = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  BIO* buffered = BIO_new(BIO_f_buffer());
  bool verified = false;
  if (store != nullptr && bytes != nullptr && buffered != nullptr) {
    BIO_push(buffered, bytes);
    bytes = nullptr;
    verified = PKCS7_verify(pkcs7, nullptr, store, buffered, nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) == 1;
  }
  BIO_free(bytes);
  BIO_free_all(buffered);
  X509_STORE_free(store);
  return verified;
}

// The contents octets of the signed content's SEQUENCE, as AuthenticodeSignedData takes them.
std::optional<std::vector<uint8_t>> SignedContent(PKCS7* pkcs7) {
  if (!PKCS7_type_is_signed(pkcs7) || pkcs7->d.sign == nullptr || pkcs7->d.sign->contents == nullptr) return std::nullopt;
  const ASN1_TYPE* other = pkcs7->d.sign->contents->d.other;
  if (PKCS7_type_is_data(pkcs7->d.sign->contents) || other == nullptr || other->type != V_ASN1_SEQUENCE ||
      other->value.sequence == nullptr) {
    return std::nullopt;
  }
  long header = 0, body = 0;
  int tag = 0;
  const unsigned char* der = other->value.sequence->data;
  if (!imagegate::ReadElement(der, other->value.sequence->length, &header, &body, &tag)) return std::nullopt;
  return std::vector<uint8_t>(der + header, der + header + body);
}

void Check(PKCS7* pkcs7, const std::vector<uint8_t>& content) {
  for (int round = 0; round < 2; ++round) {
    const std::optional<bool> quick = imagegate::SignerSignaturesVerify(pkcs7, content.data(), content.size());
    if (quick && *quick != OpenSslVerdict(pkcs7, content)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > LONG_MAX) return 0;
  const unsigned char* at = data;
  PKCS7* pkcs7 = d2i_PKCS7(nullptr, &at, static_cast<long>(size));
  if (pkcs7 != nullptr) {
    if (std::optional<std::vector<uint8_t>> content = SignedContent(pkcs7)) {
      Check(pkcs7, *content);
      if (!content->empty()) {
        content->back() ^= 1;
        Check(pkcs7, *content);
      }
    }
  }
  PKCS7_free(pkcs7);
  ERR_clear_error();
  return 0;
}
