// One certificate-table entry's PKCS#7 SignedData, parsed once with OpenSSL and read as
// Authenticode does: the digest its SpcIndirectDataContent names, whether it verifies under a
// trust anchor, whether a forbidden entry names one of its certificates, and the signing time
// of its RFC 3161 timestamp.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

  // A forbidden entry names a certificate of the signer's chain: a DER certificate (at the
  // entry's start; bytes after it are ignored) that is one of the chain's certificates or that
  // the chain reaches as its issuer, or a ToBeSignedHash (32, 48 or 64 bytes, followed by the
  // 16-byte revocation time) of a chain certificate.
  bool IsNamedBy(const uint8_t* entry, size_t entrySize) const;

  // The genTime of an RFC 3161 timestamp on the signature that verifies under the DER
  // certificate anchor, in seconds since 1970; empty without one.
  std::optional<int64_t> TimestampTimeUnder(const uint8_t* anchor, size_t anchorSize) const;

  // Owned by this object, valid while it lives. The signer's chain runs from the signer through
  // the issuers the signed data carries; the other certificates are the rest it carries.
  std::vector<X509*> SignerChain() const;
  std::vector<X509*> OtherCertificates() const;

 private:
  explicit AuthenticodeSignedData(PKCS7* pkcs7) : pkcs7_(pkcs7) {}
  bool ReadIndirectData();

  PKCS7* pkcs7_;
  std::vector<uint8_t> content_;  // the SpcIndirectDataContent's contents octets, as signed
  std::optional<uint8_t> digestAlgorithm_;
  std::vector<uint8_t> signedDigest_;
};

}  // namespace imagegate
