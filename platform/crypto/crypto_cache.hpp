// SPDX-License-Identifier: MIT
// What the crypto service keeps between the images a process judges: each digest algorithm
// fetched once, each certificate parsed once per distinct DER encoding, each one-anchor trust
// store built once per distinct anchor, a verify context per public key, and the verdicts of
// signer-chain checks. Entries are keyed by every byte they were made from (a context by the key
// it holds), so what the cache gives is what making it afresh would give.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace imagegate {

enum class DigestName { Sha1, Sha256, Sha384, Sha512 };

// The provider's implementation, fetched on first use and kept; null when no provider has it.
const EVP_MD* FetchedDigest(DigestName name);

// A new reference (the caller frees it with X509_free) to the certificate that these bytes
// encode, filling them exactly; null when they are not one.
X509* CachedCertificate(const uint8_t* der, size_t size);

// A new reference (X509_STORE_free) to a store whose only anchor is the certificate these bytes
// encode exactly, for chains that firmware checks: any certificate may be the anchor, no purpose
// is required of it and no clock is consulted. Null when the bytes are not a certificate.
X509_STORE* CachedAnchorStore(const uint8_t* der, size_t size);

// Whether the signature verifies over the hash under the key, as EVP_VerifyFinal_ex checks it: a
// context made from the key, with the digest as its signature digest. The context is kept per key
// and digest; it holds a reference to the key, so the address cannot name another key meanwhile.
bool VerifyWithKey(EVP_PKEY* key, DigestName digest, const uint8_t* signature, size_t signatureSize,
                   const uint8_t* hash, size_t hashSize);

// The verdict of an earlier chain check of these exact inputs (see SignersChainToAnchor), if one
// was kept. The caller keeps only verdicts that depend on nothing but the inputs: a success, or a
// failure the check gave as its answer, never one for want of memory.
std::optional<bool> KeptChainVerdict(const std::string& inputs);
void KeepChainVerdict(const std::string& inputs, bool verified);

// On unless a test turns it off to compare outputs with and without it: off, every certificate
// and store is made afresh, and what was kept waits untouched for the caches to be on again.
void SetCryptoCaches(bool on);
bool CryptoCachesOn();

}  // namespace imagegate
