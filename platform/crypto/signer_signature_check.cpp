// SPDX-License-Identifier: MIT
// The steps are PKCS7_dataInit's and PKCS7_signatureVerify's (OpenSSL 3.0): every algorithm of
// digestAlgorithms must be known, each signer's digest algorithm must be one of them, the digest
// of the content must equal the messageDigest attribute, and the signature is verified over the
// signed attributes as ASN1_item_i2d encodes them for PKCS7_ATTR_VERIFY. Anything these steps
// would meet that is not the common case gives no verdict here.
#include "signer_signature_check.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>

#include "crypto_cache.hpp"

namespace imagegate {
namespace {

std::optional<DigestName> KnownDigest(const ASN1_OBJECT* algorithm) {
  switch (OBJ_obj2nid(algorithm)) {
    case NID_sha1: return DigestName::Sha1;
    case NID_sha256: return DigestName::Sha256;
    case NID_sha384: return DigestName::Sha384;
    case NID_sha512: return DigestName::Sha512;
    default: return std::nullopt;
  }
}

bool Digest(const uint8_t* data, size_t size, DigestName name, unsigned char* out, unsigned int* outSize) {
  const EVP_MD* algorithm = FetchedDigest(name);
  return algorithm != nullptr && EVP_Digest(data, size, out, outSize, algorithm, nullptr) == 1;
}

// One signer: empty when its check would leave the common case.
std::optional<bool> SignerVerifies(PKCS7_SIGNER_INFO* signer, X509* certificate, bool (&listed)[4],
                                   const uint8_t* content, size_t contentSize) {
  if (signer->digest_alg == nullptr || signer->enc_digest == nullptr) return std::nullopt;
  const std::optional<DigestName> digest = KnownDigest(signer->digest_alg->algorithm);
  if (!digest || !listed[static_cast<int>(*digest)] || sk_X509_ATTRIBUTE_num(signer->auth_attr) <= 0) return std::nullopt;
  const ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(signer->auth_attr);
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (messageDigest == nullptr || key == nullptr) return std::nullopt;
  unsigned char contentDigest[EVP_MAX_MD_SIZE];
  unsigned int contentDigestSize = 0;
  if (!Digest(content, contentSize, *digest, contentDigest, &contentDigestSize)) return std::nullopt;
  if (messageDigest->length != static_cast<int>(contentDigestSize) ||
      std::memcmp(messageDigest->data, contentDigest, contentDigestSize) != 0) {
    return false;
  }
  unsigned char* attributes = nullptr;
  const int attributesSize =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr), &attributes, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (attributesSize <= 0) return std::nullopt;
  unsigned char signedDigest[EVP_MAX_MD_SIZE];
  unsigned int signedDigestSize = 0;
  const bool digested = Digest(attributes, static_cast<size_t>(attributesSize), *digest, signedDigest, &signedDigestSize);
  OPENSSL_free(attributes);
  if (!digested) return std::nullopt;
  return VerifyWithKey(key, *digest, signer->enc_digest->data, static_cast<size_t>(signer->enc_digest->length),
                       signedDigest, signedDigestSize);
}

}  // namespace

std::optional<bool> SignerSignaturesVerify(PKCS7* pkcs7, const uint8_t* content, size_t contentSize) {
  if (pkcs7 == nullptr || !PKCS7_type_is_signed(pkcs7) || pkcs7->d.sign == nullptr) return std::nullopt;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(pkcs7);
  if (sk_PKCS7_SIGNER_INFO_num(signers) <= 0) return std::nullopt;
  // PKCS7_dataInit refuses a digestAlgorithms entry it cannot fetch.
  bool listed[4] = {};
  STACK_OF(X509_ALGOR)* algorithms = pkcs7->d.sign->md_algs;
  for (int i = 0; i < sk_X509_ALGOR_num(algorithms); ++i) {
    const std::optional<DigestName> digest = KnownDigest(sk_X509_ALGOR_value(algorithms, i)->algorithm);
    if (!digest) return std::nullopt;
    listed[static_cast<int>(*digest)] = true;
  }
  STACK_OF(X509)* certificates = PKCS7_get0_signers(pkcs7, nullptr, PKCS7_BINARY);
  if (certificates == nullptr) return std::nullopt;
  std::optional<bool> verdict = true;
  for (int i = 0; verdict == true && i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    verdict = SignerVerifies(sk_PKCS7_SIGNER_INFO_value(signers, i), sk_X509_value(certificates, i), listed, content,
                             contentSize);
  }
  sk_X509_free(certificates);
  ERR_clear_error();
  return verdict;
}

}  // namespace imagegate
