// SPDX-License-Identifier: MIT
// The signature half of PKCS7_verify done without its per-call set-up must give PKCS7_verify's
// verdict wherever it gives one, on the committed signatures and on copies with one field
// changed; and it must give one for the signatures Authenticode signing tools make.
#include "platform/crypto/signer_signature_check.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto_cache.hpp"
#include "platform/crypto/der_element.hpp"
#include "signature_fixtures.hpp"

namespace imagegate {
namespace {

using testing::Bytes;
using testing::SignaturesOf;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using OwnedPkcs7 = std::unique_ptr<PKCS7, Pkcs7Free>;

OwnedPkcs7 Parse(const Bytes& der) {
  const unsigned char* at = der.data();
  return OwnedPkcs7(d2i_PKCS7(nullptr, &at, static_cast<long>(der.size())));
}

// The contents octets of the SpcIndirectDataContent, the bytes an Authenticode signature signs.
Bytes SignedContent(PKCS7* pkcs7) {
  const ASN1_TYPE* other = pkcs7->d.sign->contents->d.other;
  const unsigned char* der = other->value.sequence->data;
  long header = 0, body = 0;
  int tag = 0;
  EXPECT_TRUE(ReadElement(der, other->value.sequence->length, &header, &body, &tag));
  return Bytes(der + header, der + header + body);
}

bool OpenSslVerdict(PKCS7* pkcs7, const Bytes& content) {
  X509_STORE* store = X509_STORE_new();
  BIO* bytes = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  BIO* buffered = BIO_push(BIO_new(BIO_f_buffer()), bytes);
  const bool verified = PKCS7_verify(pkcs7, nullptr, store, buffered, nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) == 1;
  BIO_free_all(buffered);
  X509_STORE_free(store);
  ERR_clear_error();
  return verified;
}

// The offset of the n-th (from 0) occurrence of the bytes, or the size when there are fewer.
size_t Occurrence(const Bytes& in, const Bytes& pattern, int n) {
  auto at = in.begin();
  for (int found = 0;; ++found, ++at) {
    at = std::search(at, in.end(), pattern.begin(), pattern.end());
    if (at == in.end() || found == n) return static_cast<size_t>(at - in.begin());
  }
}

const Bytes SHA256_OID = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes MESSAGE_DIGEST_OID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};

struct Change {
  const char* name;
  // The occurrence of the pattern changed, the byte changed counted from its start, and the bits
  // flipped in it.
  const Bytes& pattern;
  int occurrence;
  size_t byte;
  uint8_t flip;
  std::optional<bool> expected;  // the verdict both must give; empty: the fast check gives none
};

TEST(SignerSignatureCheck, GivesPkcs7VerifysVerdictOnTheSignaturesSigningToolsMake) {
  for (const char* image : {"leaf-sha256.efi", "leaf-sha384.efi", "leaf-timestamped.efi", "ec-leaf-sha256.efi",
                            "other-sha256.efi", "other-then-leaf.efi"}) {
    for (const Bytes& signature : SignaturesOf(image)) {
      OwnedPkcs7 pkcs7 = Parse(signature);
      ASSERT_NE(pkcs7, nullptr) << image;
      Bytes content = SignedContent(pkcs7.get());
      EXPECT_EQ(SignerSignaturesVerify(pkcs7.get(), content.data(), content.size()), true) << image;
      EXPECT_TRUE(OpenSslVerdict(pkcs7.get(), content)) << image;
      content.back() ^= 1;  // the signed image digest changed
      EXPECT_EQ(SignerSignaturesVerify(pkcs7.get(), content.data(), content.size()), false) << image;
      EXPECT_FALSE(OpenSslVerdict(pkcs7.get(), content)) << image;
    }
  }
}

TEST(SignerSignatureCheck, AgreesWithPkcs7VerifyWhenOneFieldIsChanged) {
  const Bytes signature = SignaturesOf("leaf-sha256.efi").at(0);
  // The SHA-256 identifier comes first in digestAlgorithms, then in the signed content's
  // DigestInfo, then as the signer's digest algorithm; its last byte 0x01 becomes 0x09 (SHA3-384),
  // 0x63 (no algorithm) or 0x03 (SHA-512).
  const Change changes[] = {
      {"the messageDigest attribute", MESSAGE_DIGEST_OID, 0, MESSAGE_DIGEST_OID.size() + 4, 0xFF, false},
      {"digestAlgorithms names SHA3-384", SHA256_OID, 0, SHA256_OID.size() - 1, 0x08, std::nullopt},
      {"digestAlgorithms names no algorithm", SHA256_OID, 0, SHA256_OID.size() - 1, 0x62, std::nullopt},
      {"the signer's digest is SHA3-384", SHA256_OID, 2, SHA256_OID.size() - 1, 0x08, std::nullopt},
      {"the signer's digest is SHA-512, not listed", SHA256_OID, 2, SHA256_OID.size() - 1, 0x02, std::nullopt},
  };
  for (const Change& change : changes) {
    Bytes changed = signature;
    const size_t at = Occurrence(changed, change.pattern, change.occurrence) + change.byte;
    ASSERT_LT(at, changed.size()) << change.name;
    changed[at] ^= change.flip;
    OwnedPkcs7 pkcs7 = Parse(changed);
    ASSERT_NE(pkcs7, nullptr) << change.name;
    const Bytes content = SignedContent(pkcs7.get());
    const std::optional<bool> quick = SignerSignaturesVerify(pkcs7.get(), content.data(), content.size());
    EXPECT_EQ(quick, change.expected) << change.name;
    EXPECT_FALSE(OpenSslVerdict(pkcs7.get(), content)) << change.name;
  }
  // The signature value itself: its last byte.
  Bytes changed = signature;
  OwnedPkcs7 original = Parse(signature);
  const ASN1_OCTET_STRING* value = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(original.get()), 0)->enc_digest;
  const size_t at = Occurrence(changed, Bytes(value->data, value->data + value->length), 0) + value->length - 1;
  ASSERT_LT(at, changed.size());
  changed[at] ^= 0x01;
  OwnedPkcs7 pkcs7 = Parse(changed);
  const Bytes content = SignedContent(pkcs7.get());
  EXPECT_EQ(SignerSignaturesVerify(pkcs7.get(), content.data(), content.size()), false);
  EXPECT_FALSE(OpenSslVerdict(pkcs7.get(), content));
}

TEST(SignerSignatureCheck, AnAlgorithmPkcs7VerifyCannotFetchBesideTheSignersIsNotPassedOver) {
  // PKCS7_dataInit refuses the signed data for any digestAlgorithms entry it cannot fetch, even
  // one that no signer uses.
  OwnedPkcs7 pkcs7 = Parse(SignaturesOf("leaf-sha256.efi").at(0));
  const Bytes content = SignedContent(pkcs7.get());
  X509_ALGOR* unknown = X509_ALGOR_new();
  ASSERT_EQ(X509_ALGOR_set0(unknown, OBJ_txt2obj("2.16.840.1.101.3.4.2.99", 1), V_ASN1_NULL, nullptr), 1);
  ASSERT_GT(sk_X509_ALGOR_push(pkcs7->d.sign->md_algs, unknown), 0);
  EXPECT_FALSE(OpenSslVerdict(pkcs7.get(), content));
  EXPECT_EQ(SignerSignaturesVerify(pkcs7.get(), content.data(), content.size()), std::nullopt);
}

TEST(SignerSignatureCheck, AKeptVerifyContextGivesEachSignatureItsOwnVerdict) {
  OwnedPkcs7 good = Parse(SignaturesOf("leaf-sha256.efi").at(0));
  const Bytes content = SignedContent(good.get());
  Bytes corrupted = content;
  corrupted[0] ^= 1;
  for (const bool caches : {true, false}) {
    SetCryptoCaches(caches);
    // The same signer key, hence the same kept context, for a good, a bad and a good signature.
    EXPECT_EQ(SignerSignaturesVerify(good.get(), content.data(), content.size()), true);
    EXPECT_EQ(SignerSignaturesVerify(good.get(), corrupted.data(), corrupted.size()), false);
    EXPECT_EQ(SignerSignaturesVerify(good.get(), content.data(), content.size()), true);
  }
  SetCryptoCaches(true);
}

}  // namespace
}  // namespace imagegate
