// SPDX-License-Identifier: MIT
// The signature half of PKCS7_verify (what it checks with PKCS7_NOVERIFY), made without its
// per-call set-up: no BIO chain over the content, no algorithm fetched and no public-key context
// made for each image. Each signer's messageDigest attribute must hold the content's digest and
// its signature must cover the DER of its signed attributes, checked by EVP_PKEY_verify as
// EVP_VerifyFinal_ex checks it.
#pragma once

#include <openssl/pkcs7.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace imagegate {

// The verdict PKCS7_verify(pkcs7, nullptr, store, content, nullptr, PKCS7_BINARY | PKCS7_NOVERIFY)
// gives, for signed data whose digests are all SHA-1 or SHA-2 and whose every signer has signed
// attributes, as Authenticode's do; empty for any other, which PKCS7_verify is left to judge.
std::optional<bool> SignerSignaturesVerify(PKCS7* pkcs7, const uint8_t* content, size_t contentSize);

}  // namespace imagegate
