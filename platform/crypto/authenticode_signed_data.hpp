// SPDX-License-Identifier: MIT
// One certificate-table entry's PKCS#7 SignedData, parsed once with OpenSSL and read as
// Authenticode does: the digest its SpcIndirectDataContent names, whether it verifies under a
// trust anchor, which of its certificates a forbidden entry names, and the signing time
// of its RFC 3161 timestamp.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace imagegate {

// The hash of a certificate's TBSCertificate as it was encoded, the data of an
// EFI_CERT_X509_SHA* entry; false when the certificate cannot be encoded or hashed.
bool CertificateToBeSignedHash(X509* certificate, const EVP_MD* algorithm, std::vector<uint8_t>* hash);

class AuthenticodeSignedData {
 public:
  // Null when the bytes are not a signed PKCS#7 whose content is an SpcIndirectDataContent
  // (a whole ContentInfo, or the bare SignedData that WIN_CERT_TYPE_EFI_GUID entries carry).
  static std::unique_ptr<AuthenticodeSignedData> Parse(const uint8_t* der, size_t size);

  ~AuthenticodeSignedData();
  AuthenticodeSignedData(const AuthenticodeSignedData&) = delete;
  AuthenticodeSignedData& operator=(const AuthenticodeSignedData&) = delete;

  // The digest algorithm as the crypto service reports it (0 SHA-1, 1 SHA-256, 2 SHA-384,
  // 3 SHA-512), or empty for any other.
  std::optional<uint8_t> DigestAlgorithm() const { return digestAlgorithm_; }
  const std::vector<uint8_t>& SignedDigest() const { return signedDigest_; }

  // The signature covers this image digest and its signer chains to the DER certificate anchor
  // (which may be the signer itself or any certificate of its chain). No clock is checked:
  // firmware has none it can trust.
  bool VerifiesUnder(const uint8_t* anchor, size_t anchorSize, const uint8_t* digest, size_t digestSize) const;

  // What a forbidden entry names. An X.509 entry (a DER certificate at the entry's start; bytes
  // after it are ignored) names a certificate of any signer's chain, any other certificate the
  // signed data carries, or the last certificate of a signer's chain when it is that
  // certificate's issuer (a revoked root or intermediate the signed data does not carry). A
  // ToBeSignedHash entry (32, 48 or 64 bytes, followed by the 16-byte revocation time) names a
  // certificate of any signer's chain or any other carried certificate whose TBSCertificate hashes
  // to it. A signature is forbidden by a revoked signer wherever it stands among the signer infos.
  struct ForbiddenCertificate {
    X509* certificate;  // owned by this object
    // The signer info whose chain holds or reaches it; empty for a carried certificate outside
    // every chain.
    std::optional<size_t> signer;
  };
  std::optional<ForbiddenCertificate> NamedBy(const uint8_t* entry, size_t entrySize) const;
  bool IsNamedBy(const uint8_t* entry, size_t entrySize) const { return NamedBy(entry, entrySize).has_value(); }

  // The genTime of an RFC 3161 timestamp on the signature that verifies under the DER
  // certificate anchor, in seconds since 1970; empty without one.
  std::optional<int64_t> TimestampTimeUnder(const uint8_t* anchor, size_t anchorSize) const;

  // Owned by this object, valid while it lives. A signer's chain runs from the signer through
  // the issuers the signed data carries. SignerChains has one chain for each signer info, in
  // their order (none when a signer's certificate is not carried); SignerChain is the first
  // signer's, and the other certificates are the rest the signed data carries besides it.
  std::vector<std::vector<X509*>> SignerChains() const;
  std::vector<X509*> SignerChain() const;
  std::vector<X509*> OtherCertificates() const;

 private:
  explicit AuthenticodeSignedData(PKCS7* pkcs7) : pkcs7_(pkcs7) {}
  bool ReadIndirectData();
  std::vector<X509*> ChainFrom(X509* signer) const;

  PKCS7* pkcs7_;
  std::vector<uint8_t> content_;  // the SpcIndirectDataContent's contents octets, as signed
  std::optional<uint8_t> digestAlgorithm_;
  std::vector<uint8_t> signedDigest_;
};

}  // namespace imagegate
