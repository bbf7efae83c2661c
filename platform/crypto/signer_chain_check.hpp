// SPDX-License-Identifier: MIT
// The certificate half of PKCS7_verify, done apart so that its verdict can be kept: the chain of
// a vendor's signer repeats across its images, and checking it costs one signature check per
// certificate, more than the rest of a verification.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>

namespace imagegate {

// Whether every signer of the signed data chains to the store's anchor (the certificate that
// anchorDer encodes) through the certificates and CRLs the signed data carries, checked as
// PKCS7_verify checks it; PKCS7_verify with PKCS7_NOVERIFY then checks the rest.
bool SignersChainToAnchor(PKCS7* pkcs7, X509_STORE* store, const uint8_t* anchorDer, size_t anchorSize);

}  // namespace imagegate
