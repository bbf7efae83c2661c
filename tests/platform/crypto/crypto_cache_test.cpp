// SPDX-License-Identifier: MIT
// The crypto service's caches give what a fresh parse gives: certificates keyed by every byte,
// the PKCS#7 parse that takes a signature's certificates from the cache equal to d2i_PKCS7 of the
// same bytes (including where it must leave the bytes to d2i_PKCS7), and a kept chain verdict
// only for the same inputs.
#include "platform/crypto/crypto_cache.hpp"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/authenticode_signed_data.hpp"
#include "platform/crypto/pkcs7_parse.hpp"
#include "signature_fixtures.hpp"

namespace imagegate {
namespace {

using testing::Bytes;
using testing::ReadFixture;
using testing::SignaturesOf;

std::vector<Bytes> EverySignature() {
  std::vector<Bytes> all;
  for (const char* image : {"leaf-sha256.efi", "leaf-sha384.efi", "leaf-timestamped.efi", "ec-leaf-sha256.efi",
                            "other-sha256.efi", "other-then-leaf.efi"}) {
    for (Bytes& signature : SignaturesOf(image)) all.push_back(std::move(signature));
  }
  return all;
}

// The DER of a parse, or nothing for a refusal.
std::optional<Bytes> Encoded(PKCS7* pkcs7) {
  if (pkcs7 == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int size = i2d_PKCS7(pkcs7, &der);
  PKCS7_free(pkcs7);
  if (size <= 0) return Bytes{};
  Bytes bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

std::optional<Bytes> PlainParse(const Bytes& bytes) {
  const unsigned char* at = bytes.data();
  return Encoded(d2i_PKCS7(nullptr, &at, static_cast<long>(bytes.size())));
}

// Each parse twice, so that the second takes every certificate from the cache.
void ExpectParsedAsD2iDoes(const Bytes& bytes, const std::string& what) {
  const std::optional<Bytes> plain = PlainParse(bytes);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Encoded(ParsePkcs7(bytes.data(), bytes.size())), plain) << what << ", round " << round;
  }
}

struct CachesOn {
  CachesOn() { SetCryptoCaches(true); }
  ~CachesOn() { SetCryptoCaches(true); }
};

TEST(Pkcs7Parse, ReadsEverySignatureAsD2iPkcs7Does) {
  CachesOn caches;
  for (const Bytes& signature : EverySignature()) {
    ASSERT_TRUE(PlainParse(signature).has_value());
    ExpectParsedAsD2iDoes(signature, "a signature of the fixtures");
  }
  // And the certificates are the kept ones, not parsed again.
  const Bytes signature = SignaturesOf("leaf-sha256.efi").at(0);
  const Bytes leaf = ReadFixture("pki/leaf.der");
  PKCS7* pkcs7 = ParsePkcs7(signature.data(), signature.size());
  X509* kept = CachedCertificate(leaf.data(), leaf.size());
  ASSERT_NE(pkcs7, nullptr);
  bool found = false;
  for (int i = 0; i < sk_X509_num(pkcs7->d.sign->cert); ++i) found = found || sk_X509_value(pkcs7->d.sign->cert, i) == kept;
  EXPECT_TRUE(found);
  X509_free(kept);
  PKCS7_free(pkcs7);
}

// The length of an element written as tag, 82, two length bytes.
size_t Length16(const Bytes& bytes, size_t at) { return (bytes[at + 2] << 8) | bytes[at + 3]; }

// Byte offsets of the fixture's SignedData: ContentInfo 30 82 LL LL, its OID (11 bytes), A0 82 LL
// LL, SignedData 30 82 LL LL; then version, digestAlgorithms and contentInfo; then certificates.
struct SignedDataLayout {
  size_t signedData = 4 + 11 + 4;
  size_t certificates = 0;
  size_t certificatesSize = 0;  // header included
  size_t firstCertificate = 0;
};

SignedDataLayout LayoutOf(const Bytes& signature) {
  SignedDataLayout layout;
  size_t at = layout.signedData + 4;
  for (int field = 0; field < 3; ++field) {
    const size_t length = signature[at + 1] < 0x80 ? signature[at + 1] : (signature[at + 2] << 8) | signature[at + 3];
    at += (signature[at + 1] < 0x80 ? 2 : 4) + length;
  }
  layout.certificates = at;
  layout.certificatesSize = 4 + Length16(signature, at);
  layout.firstCertificate = at + 4;
  return layout;
}

void PutLength16(Bytes& bytes, size_t at, size_t length) {
  bytes[at + 2] = static_cast<uint8_t>(length >> 8);
  bytes[at + 3] = static_cast<uint8_t>(length);
}

// Each case changes bytes where the by-hand reading must step aside, and d2i_PKCS7 decides.
TEST(Pkcs7Parse, LeavesWhatItDoesNotRecogniseToD2iPkcs7) {
  CachesOn caches;
  const Bytes signature = SignaturesOf("leaf-sha256.efi").at(0);
  const SignedDataLayout layout = LayoutOf(signature);
  ASSERT_EQ(signature[layout.certificates], 0xA0);
  ASSERT_EQ(signature[layout.certificates + 1], 0x82);

  // No certificates field: the signature is parsed without any.
  Bytes withoutCertificates = signature;
  withoutCertificates.erase(withoutCertificates.begin() + static_cast<long>(layout.certificates),
                            withoutCertificates.begin() + static_cast<long>(layout.certificates + layout.certificatesSize));
  for (size_t header : {size_t{0}, size_t{4 + 11}, layout.signedData}) {
    PutLength16(withoutCertificates, header, Length16(withoutCertificates, header) - layout.certificatesSize);
  }
  ASSERT_TRUE(PlainParse(withoutCertificates).has_value());
  ExpectParsedAsD2iDoes(withoutCertificates, "no certificates field");

  // A certificate whose own length runs past the field: both refuse.
  Bytes overrun = signature;
  overrun[layout.firstCertificate + 2] += 0x10;
  ExpectParsedAsD2iDoes(overrun, "a certificate longer than its field");

  // A certificate that is not one (its outer SEQUENCE turned into a SET): both refuse.
  Bytes notACertificate = signature;
  notACertificate[layout.firstCertificate] = 0x31;
  ExpectParsedAsD2iDoes(notACertificate, "a SET where a certificate belongs");

  // Another content type than signedData: both refuse.
  Bytes otherType = signature;
  otherType[4 + 10] ^= 1;
  ExpectParsedAsD2iDoes(otherType, "another content type");

  // Cut short anywhere: both refuse.
  for (size_t keep : {layout.certificates + 2, layout.firstCertificate + 100, signature.size() - 30}) {
    ExpectParsedAsD2iDoes(Bytes(signature.begin(), signature.begin() + static_cast<long>(keep)), "cut short");
  }
}

// The kept verdict of a chain check must name everything the check read: the anchor, and the
// certificates the signature carries. The same signer without its intermediate reaches the root
// no longer, however often it did with it.
TEST(CryptoCache, KeepsAChainVerdictForTheAnchorAndTheCarriedCertificatesOnly) {
  CachesOn caches;
  const Bytes signature = SignaturesOf("leaf-sha256.efi").at(0);
  const Bytes inter = ReadFixture("pki/inter.der");
  const Bytes root = ReadFixture("pki/root.der");
  const Bytes other = ReadFixture("pki/other.der");
  const SignedDataLayout layout = LayoutOf(signature);
  const auto at = std::search(signature.begin(), signature.end(), inter.begin(), inter.end());
  ASSERT_NE(at, signature.end());
  Bytes withoutIntermediate = signature;
  withoutIntermediate.erase(withoutIntermediate.begin() + (at - signature.begin()),
                            withoutIntermediate.begin() + (at - signature.begin()) + static_cast<long>(inter.size()));
  for (size_t header : {size_t{0}, size_t{4 + 11}, layout.signedData, layout.certificates}) {
    PutLength16(withoutIntermediate, header, Length16(withoutIntermediate, header) - inter.size());
  }
  auto full = AuthenticodeSignedData::Parse(signature.data(), signature.size());
  auto bare = AuthenticodeSignedData::Parse(withoutIntermediate.data(), withoutIntermediate.size());
  ASSERT_NE(full, nullptr);
  ASSERT_NE(bare, nullptr);
  const Bytes& digest = full->SignedDigest();
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(full->VerifiesUnder(root.data(), root.size(), digest.data(), digest.size()));
    EXPECT_FALSE(full->VerifiesUnder(other.data(), other.size(), digest.data(), digest.size()));
    EXPECT_FALSE(bare->VerifiesUnder(root.data(), root.size(), digest.data(), digest.size()));
    EXPECT_TRUE(bare->VerifiesUnder(inter.data(), inter.size(), digest.data(), digest.size()));
  }
}

TEST(CryptoCache, KeysEachCertificateByEveryByte) {
  CachesOn caches;
  const Bytes root = ReadFixture("pki/root.der");
  X509* first = CachedCertificate(root.data(), root.size());
  X509* again = CachedCertificate(root.data(), root.size());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(again, first) << "the same bytes give the kept certificate";

  // The same certificate with one bit of its signature changed still parses: it must be its own.
  Bytes changed = root;
  changed.back() ^= 1;
  X509* other = CachedCertificate(changed.data(), changed.size());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  unsigned char* der = nullptr;
  const int size = i2d_X509(other, &der);
  EXPECT_EQ(Bytes(der, der + size), changed);
  OPENSSL_free(der);

  Bytes padded = root;
  padded.push_back(0);
  EXPECT_EQ(CachedCertificate(padded.data(), padded.size()), nullptr) << "a certificate fills the bytes exactly";
  EXPECT_EQ(CachedCertificate(root.data(), root.size() - 1), nullptr);
  EXPECT_EQ(CachedAnchorStore(padded.data(), padded.size()), nullptr);

  X509_free(first);
  X509_free(again);
  X509_free(other);
}

TEST(CryptoCache, OffMakesEveryCertificateAndStoreAfresh) {
  CachesOn caches;
  const Bytes root = ReadFixture("pki/root.der");
  X509* kept = CachedCertificate(root.data(), root.size());
  X509_STORE* keptStore = CachedAnchorStore(root.data(), root.size());
  X509_STORE* keptStoreAgain = CachedAnchorStore(root.data(), root.size());
  EXPECT_EQ(keptStoreAgain, keptStore);
  SetCryptoCaches(false);
  X509* fresh = CachedCertificate(root.data(), root.size());
  X509_STORE* freshStore = CachedAnchorStore(root.data(), root.size());
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(freshStore, nullptr);
  EXPECT_NE(fresh, kept);
  EXPECT_NE(freshStore, keptStore);
  EXPECT_EQ(X509_cmp(fresh, kept), 0);
  for (X509* certificate : {kept, fresh}) X509_free(certificate);
  for (X509_STORE* store : {keptStore, keptStoreAgain, freshStore}) X509_STORE_free(store);
}

TEST(CryptoCache, FetchesEachDigestOnce) {
  struct Case {
    DigestName name;
    int size;
  };
  for (const Case& c : {Case{DigestName::Sha1, 20}, Case{DigestName::Sha256, 32}, Case{DigestName::Sha384, 48},
                        Case{DigestName::Sha512, 64}}) {
    const EVP_MD* digest = FetchedDigest(c.name);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(EVP_MD_get_size(digest), c.size);
    EXPECT_EQ(FetchedDigest(c.name), digest);
  }
}

}  // namespace
}  // namespace imagegate
