// SPDX-License-Identifier: MIT

#include "authenticode_signed_data.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "crypto_cache.hpp"
#include "der_element.hpp"
#include "pkcs7_parse.hpp"
#include "signer_chain_check.hpp"
#include "signer_signature_check.hpp"

namespace imagegate {
namespace {

constexpr const char* SPC_INDIRECT_DATA_OID = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* RFC3161_TIMESTAMP_OID = "1.3.6.1.4.1.311.3.3.1";
constexpr size_t REVOCATION_TIME_SIZE = 16;  // the EFI_TIME after a ToBeSignedHash

struct Deleter {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free_all(b); }
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(TS_TST_INFO* t) const { TS_TST_INFO_free(t); }
  void operator()(TS_VERIFY_CTX* c) const { TS_VERIFY_CTX_free(c); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// OpenSSL leaves its reasons on a thread-wide queue; a refusal here is an answer, not an error
// for a later caller to trip over.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

bool IsOid(const ASN1_OBJECT* object, const char* dotted) {
  Owned<ASN1_OBJECT> expected(OBJ_txt2obj(dotted, 1));
  return object != nullptr && expected != nullptr && OBJ_cmp(object, expected.get()) == 0;
}

// The DER certificate at the start of the bytes, whatever follows it: what a "dbx" X.509 entry
// names, so that bytes after the certificate cannot hide its revocation.
Owned<X509> ParseLeadingCertificate(const uint8_t* der, size_t size) {
  if (size == 0 || size > LONG_MAX) return nullptr;
  long header = 0, content = 0;
  int tag = 0;
  if (ReadElement(der, static_cast<long>(size), &header, &content, &tag)) {
    if (X509* certificate = CachedCertificate(der, static_cast<size_t>(header + content))) return Owned<X509>(certificate);
  }
  const unsigned char* at = der;
  return Owned<X509>(d2i_X509(nullptr, &at, static_cast<long>(size)));
}

// ContentInfo { signedData OID, [0] EXPLICIT SignedData } around a bare SignedData.
std::vector<uint8_t> WrapSignedData(const uint8_t* der, size_t size) {
  static const uint8_t signedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  std::vector<uint8_t> explicitContent = {0xA0};
  AppendDerLength(explicitContent, size);
  explicitContent.insert(explicitContent.end(), der, der + size);
  std::vector<uint8_t> contentInfo = {0x30};
  AppendDerLength(contentInfo, sizeof signedDataOid + explicitContent.size());
  contentInfo.insert(contentInfo.end(), signedDataOid, signedDataOid + sizeof signedDataOid);
  contentInfo.insert(contentInfo.end(), explicitContent.begin(), explicitContent.end());
  return contentInfo;
}

// Signing tools pad a certificate-table entry to 8 bytes inside its dwLength, so bytes after
// the DER element are allowed.
Owned<PKCS7> ParseSignedData(const uint8_t* der, size_t size) { return Owned<PKCS7>(ParsePkcs7(der, size)); }

const EVP_MD* ToBeSignedHashAlgorithm(size_t entrySize) {
  switch (entrySize) {
    case 32 + REVOCATION_TIME_SIZE: return FetchedDigest(DigestName::Sha256);
    case 48 + REVOCATION_TIME_SIZE: return FetchedDigest(DigestName::Sha384);
    case 64 + REVOCATION_TIME_SIZE: return FetchedDigest(DigestName::Sha512);
    default: return nullptr;
  }
}

// The hash of the certificate's TBSCertificate as it was encoded, not as OpenSSL would re-encode it.
bool ToBeSignedHash(X509* certificate, const EVP_MD* algorithm, std::vector<uint8_t>* hash) {
  unsigned char* der = nullptr;
  const int derSize = i2d_X509(certificate, &der);
  if (derSize <= 0) return false;
  long outerHeader = 0, outerSize = 0, innerHeader = 0, innerSize = 0;
  int tag = 0;
  bool ok = ReadElement(der, derSize, &outerHeader, &outerSize, &tag) && tag == V_ASN1_SEQUENCE &&
            ReadElement(der + outerHeader, outerSize, &innerHeader, &innerSize, &tag) && tag == V_ASN1_SEQUENCE;
  if (ok) {
    hash->resize(EVP_MD_get_size(algorithm));
    ok = EVP_Digest(der + outerHeader, innerHeader + innerSize, hash->data(), nullptr, algorithm, nullptr) == 1;
  }
  OPENSSL_free(der);
  return ok;
}

std::optional<int64_t> SecondsSinceEpoch(const ASN1_GENERALIZEDTIME* time) {
  struct tm broken {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&broken));
}

}  // namespace

bool CertificateToBeSignedHash(X509* certificate, const EVP_MD* algorithm, std::vector<uint8_t>* hash) {
  return ToBeSignedHash(certificate, algorithm, hash);
}

std::unique_ptr<AuthenticodeSignedData> AuthenticodeSignedData::Parse(const uint8_t* der, size_t size) {
  ErrorQueueGuard clearErrors;
  Owned<PKCS7> pkcs7 = ParseSignedData(der, size);
  long header = 0, body = 0;
  int tag = 0;
  if (pkcs7 == nullptr && size <= LONG_MAX && ReadElement(der, static_cast<long>(size), &header, &body, &tag)) {
    const std::vector<uint8_t> wrapped = WrapSignedData(der, static_cast<size_t>(header + body));
    pkcs7 = ParseSignedData(wrapped.data(), wrapped.size());
  }
  if (pkcs7 == nullptr || !PKCS7_type_is_signed(pkcs7.get()) || pkcs7->d.sign == nullptr) return nullptr;
  std::unique_ptr<AuthenticodeSignedData> parsed(new AuthenticodeSignedData(pkcs7.release()));
  if (!parsed->ReadIndirectData()) return nullptr;
  return parsed;
}

AuthenticodeSignedData::~AuthenticodeSignedData() { PKCS7_free(pkcs7_); }

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
bool AuthenticodeSignedData::ReadIndirectData() {
  const PKCS7* contents = pkcs7_->d.sign->contents;
  if (contents == nullptr || !IsOid(contents->type, SPC_INDIRECT_DATA_OID)) return false;
  const ASN1_TYPE* other = contents->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) return false;
  const unsigned char* der = other->value.sequence->data;
  const long size = other->value.sequence->length;
  long header = 0, body = 0, dataHeader = 0, dataSize = 0;
  int tag = 0;
  if (!ReadElement(der, size, &header, &body, &tag) || tag != V_ASN1_SEQUENCE) return false;
  content_.assign(der + header, der + header + body);
  const unsigned char* data = der + header;
  if (!ReadElement(data, body, &dataHeader, &dataSize, &tag)) return false;
  const unsigned char* digestInfo = data + dataHeader + dataSize;
  Owned<X509_SIG> digest(d2i_X509_SIG(nullptr, &digestInfo, body - dataHeader - dataSize));
  if (digest == nullptr) return false;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_get0(digest.get(), &algorithm, &value);
  switch (OBJ_obj2nid(algorithm->algorithm)) {
    case NID_sha1: digestAlgorithm_ = 0; break;
    case NID_sha256: digestAlgorithm_ = 1; break;
    case NID_sha384: digestAlgorithm_ = 2; break;
    case NID_sha512: digestAlgorithm_ = 3; break;
    default: break;
  }
  signedDigest_.assign(value->data, value->data + value->length);
  return true;
}

bool AuthenticodeSignedData::VerifiesUnder(const uint8_t* anchor, size_t anchorSize, const uint8_t* digest,
                                           size_t digestSize) const {
  ErrorQueueGuard clearErrors;
  if (digestSize != signedDigest_.size() || std::memcmp(digest, signedDigest_.data(), digestSize) != 0) return false;
  Owned<X509_STORE> store(CachedAnchorStore(anchor, anchorSize));
  // The chain first, as PKCS7_verify would: an anchor it does not reach costs no signature check.
  if (!SignersChainToAnchor(pkcs7_, store.get(), anchor, anchorSize)) return false;
  if (const std::optional<bool> verified = SignerSignaturesVerify(pkcs7_, content_.data(), content_.size())) return *verified;
  // OpenSSL 3.0's PKCS7_verify copies a memory BIO's content into a second memory BIO and leaks
  // that copy when the signed data's digest set-up fails; behind a buffering BIO the content is
  // read where it lies.
  Owned<BIO> content(BIO_new(BIO_f_buffer()));
  BIO* bytes = BIO_new_mem_buf(content_.data(), static_cast<int>(content_.size()));
  if (store == nullptr || content == nullptr || bytes == nullptr) {
    BIO_free(bytes);
    return false;
  }
  BIO_push(content.get(), bytes);
  return PKCS7_verify(pkcs7_, nullptr, store.get(), content.get(), nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) == 1;
}

std::optional<AuthenticodeSignedData::ForbiddenCertificate> AuthenticodeSignedData::NamedBy(const uint8_t* entry,
                                                                                           size_t entrySize) const {
  ErrorQueueGuard clearErrors;
  const std::vector<std::vector<X509*>> chains = SignerChains();
  const std::vector<X509*> carried = OtherCertificates();
  Owned<X509> forbidden = ParseLeadingCertificate(entry, entrySize);
  const EVP_MD* algorithm = forbidden == nullptr ? ToBeSignedHashAlgorithm(entrySize) : nullptr;
  if (forbidden == nullptr && algorithm == nullptr) return std::nullopt;
  auto names = [&](X509* certificate) {
    if (forbidden != nullptr) return X509_cmp(certificate, forbidden.get()) == 0;
    const size_t hashSize = entrySize - REVOCATION_TIME_SIZE;
    std::vector<uint8_t> hash;
    return ToBeSignedHash(certificate, algorithm, &hash) && hash.size() == hashSize &&
           std::memcmp(hash.data(), entry, hashSize) == 0;
  };
  for (size_t signer = 0; signer < chains.size(); ++signer) {
    for (X509* certificate : chains[signer]) {
      if (names(certificate)) return ForbiddenCertificate{certificate, signer};
    }
  }
  for (X509* certificate : carried) {
    if (names(certificate)) return ForbiddenCertificate{certificate, std::nullopt};
  }
  if (forbidden == nullptr) return std::nullopt;
  // A revoked root or intermediate that the signed data does not carry still forbids it.
  for (size_t signer = 0; signer < chains.size(); ++signer) {
    X509* last = chains[signer].back();
    if (X509_check_issued(forbidden.get(), last) == X509_V_OK &&
        X509_verify(last, X509_get0_pubkey(forbidden.get())) == 1) {
      return ForbiddenCertificate{last, signer};
    }
  }
  return std::nullopt;
}

std::optional<int64_t> AuthenticodeSignedData::TimestampTimeUnder(const uint8_t* anchor, size_t anchorSize) const {
  ErrorQueueGuard clearErrors;
  Owned<ASN1_OBJECT> timestampOid(OBJ_txt2obj(RFC3161_TIMESTAMP_OID, 1));
  if (timestampOid == nullptr) return std::nullopt;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(pkcs7_);
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, i);
    const int index = X509at_get_attr_by_OBJ(signer->unauth_attr, timestampOid.get(), -1);
    if (index < 0) continue;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(X509at_get_attr(signer->unauth_attr, index), 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr) continue;
    Owned<PKCS7> token = ParseSignedData(value->value.sequence->data, value->value.sequence->length);
    if (token == nullptr) continue;
    Owned<TS_TST_INFO> info(PKCS7_to_TS_TST_INFO(token.get()));
    Owned<TS_VERIFY_CTX> verify(TS_VERIFY_CTX_new());
    Owned<X509_STORE> store(CachedAnchorStore(anchor, anchorSize));
    // The token's message imprint is over the signature value of the signer it countersigns.
    Owned<BIO> imprinted(BIO_new_mem_buf(signer->enc_digest->data, signer->enc_digest->length));
    if (info == nullptr || verify == nullptr || store == nullptr || imprinted == nullptr) continue;
    TS_VERIFY_CTX_set_store(verify.get(), store.release());
    TS_VERIFY_CTX_set_data(verify.get(), imprinted.release());
    TS_VERIFY_CTX_add_flags(verify.get(), TS_VFY_SIGNATURE | TS_VFY_DATA | TS_VFY_VERSION);
    if (TS_RESP_verify_token(verify.get(), token.get()) != 1) continue;
    if (std::optional<int64_t> seconds = SecondsSinceEpoch(TS_TST_INFO_get_time(info.get()))) return seconds;
  }
  return std::nullopt;
}

std::vector<std::vector<X509*>> AuthenticodeSignedData::SignerChains() const {
  std::vector<std::vector<X509*>> chains;
  ErrorQueueGuard clearErrors;
  STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7_, nullptr, 0);
  for (int i = 0; i < sk_X509_num(signers); ++i) chains.push_back(ChainFrom(sk_X509_value(signers, i)));
  sk_X509_free(signers);
  return chains;
}

std::vector<X509*> AuthenticodeSignedData::SignerChain() const {
  std::vector<std::vector<X509*>> chains = SignerChains();
  return chains.empty() ? std::vector<X509*>() : std::move(chains.front());
}

std::vector<X509*> AuthenticodeSignedData::ChainFrom(X509* signer) const {
  std::vector<X509*> chain = {signer};
  STACK_OF(X509)* embedded = pkcs7_->d.sign->cert;
  // Each step adds the carried issuer of the last certificate; a chain that loops or runs
  // longer than the certificates carried stops.
  while (chain.size() <= static_cast<size_t>(sk_X509_num(embedded))) {
    X509* last = chain.back();
    if (X509_check_issued(last, last) == X509_V_OK) break;
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(embedded) && issuer == nullptr; ++i) {
      X509* candidate = sk_X509_value(embedded, i);
      if (X509_check_issued(candidate, last) == X509_V_OK) issuer = candidate;
    }
    if (issuer == nullptr) break;
    bool seen = false;
    for (X509* link : chain) seen = seen || link == issuer;
    if (seen) break;
    chain.push_back(issuer);
  }
  return chain;
}

std::vector<X509*> AuthenticodeSignedData::OtherCertificates() const {
  const std::vector<X509*> chain = SignerChain();
  std::vector<X509*> certificates;
  STACK_OF(X509)* embedded = pkcs7_->d.sign->cert;
  for (int i = 0; i < sk_X509_num(embedded); ++i) {
    X509* certificate = sk_X509_value(embedded, i);
    bool inChain = false;
    for (X509* link : chain) inChain = inChain || link == certificate;
    if (!inChain) certificates.push_back(certificate);
  }
  return certificates;
}

}  // namespace imagegate
