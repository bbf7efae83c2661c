// SPDX-License-Identifier: MIT
// The steps are those of PKCS7_verify without PKCS7_NOCHAIN or PKCS7_NOCRL: each signer is
// checked with the signed data's certificates as untrusted intermediates, the "smime_sign"
// defaults and its CRLs. A verdict is kept under every input the check reads: the anchor, the
// signer, and each carried certificate and CRL, in order. A "db" holds several certificates and
// the signature is checked against each, so its failures repeat image after image as much as its
// successes do.
#include "signer_chain_check.hpp"

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "crypto_cache.hpp"

namespace imagegate {
namespace {

void AppendEncoded(std::string& inputs, const uint8_t* der, size_t size) {
  const uint64_t length = size;
  inputs.append(reinterpret_cast<const char*>(&length), sizeof length);
  inputs.append(reinterpret_cast<const char*>(der), size);
}

template <typename T, int (*Encode)(const T*, unsigned char**)>
bool AppendObject(std::string& inputs, const T* object) {
  unsigned char* der = nullptr;
  const int size = Encode(object, &der);
  if (size <= 0) return false;
  AppendEncoded(inputs, der, static_cast<size_t>(size));
  OPENSSL_free(der);
  return true;
}

// Empty when an input cannot be encoded: that check is then made and not kept.
std::string ChainInputs(const PKCS7* pkcs7, const X509* signer, const uint8_t* anchorDer, size_t anchorSize) {
  std::string inputs;
  AppendEncoded(inputs, anchorDer, anchorSize);
  bool encoded = AppendObject<X509, i2d_X509>(inputs, signer);
  STACK_OF(X509)* carried = pkcs7->d.sign->cert;
  inputs.push_back('C');
  for (int i = 0; encoded && i < sk_X509_num(carried); ++i) encoded = AppendObject<X509, i2d_X509>(inputs, sk_X509_value(carried, i));
  STACK_OF(X509_CRL)* crls = pkcs7->d.sign->crl;
  inputs.push_back('R');
  for (int i = 0; encoded && i < sk_X509_CRL_num(crls); ++i) {
    encoded = AppendObject<X509_CRL, i2d_X509_CRL>(inputs, sk_X509_CRL_value(crls, i));
  }
  return encoded ? inputs : std::string();
}

// The check's verdict, or nothing when it failed for want of memory or by an internal error: an
// outcome that another try need not repeat, so it is not kept.
std::optional<bool> ChainVerdict(PKCS7* pkcs7, X509_STORE* store, X509* signer) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (context == nullptr || X509_STORE_CTX_init(context.get(), store, signer, pkcs7->d.sign->cert) != 1 ||
      X509_STORE_CTX_set_default(context.get(), "smime_sign") != 1) {
    return std::nullopt;
  }
  X509_STORE_CTX_set0_crls(context.get(), pkcs7->d.sign->crl);
  const int verified = X509_verify_cert(context.get());
  if (verified == 1) return true;
  const int error = X509_STORE_CTX_get_error(context.get());
  if (verified < 0 || error == X509_V_ERR_OUT_OF_MEM || error == X509_V_ERR_UNSPECIFIED) return std::nullopt;
  return false;
}

}  // namespace

bool SignersChainToAnchor(PKCS7* pkcs7, X509_STORE* store, const uint8_t* anchorDer, size_t anchorSize) {
  if (pkcs7 == nullptr || store == nullptr || !PKCS7_type_is_signed(pkcs7) || pkcs7->d.sign == nullptr) return false;
  STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7, nullptr, PKCS7_BINARY);
  if (signers == nullptr) return false;
  bool verified = sk_X509_num(signers) > 0;
  for (int i = 0; verified && i < sk_X509_num(signers); ++i) {
    X509* signer = sk_X509_value(signers, i);
    const std::string inputs = ChainInputs(pkcs7, signer, anchorDer, anchorSize);
    std::optional<bool> verdict = inputs.empty() ? std::nullopt : KeptChainVerdict(inputs);
    if (!verdict) {
      verdict = ChainVerdict(pkcs7, store, signer);
      if (verdict && !inputs.empty()) KeepChainVerdict(inputs, *verdict);
    }
    verified = verdict.value_or(false);
  }
  sk_X509_free(signers);
  return verified;
}

}  // namespace imagegate
