// SPDX-License-Identifier: MIT
// The OpenSSL reading of Authenticode signatures, on images signed by osslsigncode and sbsign
// and on certificate-hash entries written by efitools.
#include "platform/crypto/authenticode_signed_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signature_fixtures.hpp"

namespace imagegate {
namespace {

using testing::Bytes;
using testing::ReadFixture;
using testing::SignaturesOf;
using testing::U32;

std::unique_ptr<AuthenticodeSignedData> ParseFirst(const std::string& image) {
  const Bytes signature = SignaturesOf(image).at(0);
  return AuthenticodeSignedData::Parse(signature.data(), signature.size());
}

// The data of the one entry of a one-entry signature list.
Bytes EntryOf(const std::string& list) {
  const Bytes esl = ReadFixture("pki/" + list);
  const uint32_t signatureSize = U32(esl, 24);
  return Bytes(esl.begin() + 28 + 16, esl.begin() + 28 + signatureSize);
}

TEST(AuthenticodeSignedData, ReadsTheDigestAlgorithmAndDigestTheSignatureCovers) {
  auto sha256 = ParseFirst("leaf-sha256.efi");
  auto sha384 = ParseFirst("leaf-sha384.efi");
  ASSERT_NE(sha256, nullptr);
  ASSERT_NE(sha384, nullptr);
  EXPECT_EQ(sha256->DigestAlgorithm(), 1);
  EXPECT_EQ(sha256->SignedDigest().size(), 32u);
  EXPECT_EQ(sha384->DigestAlgorithm(), 2);
  EXPECT_EQ(sha384->SignedDigest().size(), 48u);
}

TEST(AuthenticodeSignedData, RefusesBytesThatAreNotAnAuthenticodeSignature) {
  const Bytes signature = SignaturesOf("leaf-sha256.efi").at(0);
  const Bytes truncated(signature.begin(), signature.end() - 40);
  const Bytes garbage(64, 0x30);
  EXPECT_EQ(AuthenticodeSignedData::Parse(truncated.data(), truncated.size()), nullptr);
  EXPECT_EQ(AuthenticodeSignedData::Parse(garbage.data(), garbage.size()), nullptr);
  EXPECT_EQ(AuthenticodeSignedData::Parse(signature.data(), 0), nullptr);
  const Bytes certificate = ReadFixture("pki/leaf.der");
  EXPECT_EQ(AuthenticodeSignedData::Parse(certificate.data(), certificate.size()), nullptr);
}

TEST(AuthenticodeSignedData, ReadsABareSignedDataAsWellAsAContentInfo) {
  const Bytes contentInfo = SignaturesOf("leaf-sha256.efi").at(0);
  // ContentInfo: 30 82 LL LL, 06 09 <signedData OID>, A0 82 LL LL, then the SignedData.
  const Bytes bare(contentInfo.begin() + 4 + 11 + 4, contentInfo.end());
  auto parsed = AuthenticodeSignedData::Parse(bare.data(), bare.size());
  ASSERT_NE(parsed, nullptr);
  const Bytes root = ReadFixture("pki/root.der");
  EXPECT_TRUE(parsed->VerifiesUnder(root.data(), root.size(), parsed->SignedDigest().data(),
                                    parsed->SignedDigest().size()));
}

TEST(AuthenticodeSignedData, VerifiesUnderAnyCertificateOfTheSignersChainOnly) {
  auto signature = ParseFirst("leaf-sha256.efi");
  ASSERT_NE(signature, nullptr);
  const Bytes digest = signature->SignedDigest();
  struct Case {
    const char* anchor;
    bool verifies;
  };
  for (const Case& c : {Case{"root.der", true}, Case{"inter.der", true}, Case{"leaf.der", true},
                        Case{"other.der", false}, Case{"tsa.der", false}}) {
    const Bytes anchor = ReadFixture(std::string("pki/") + c.anchor);
    EXPECT_EQ(signature->VerifiesUnder(anchor.data(), anchor.size(), digest.data(), digest.size()), c.verifies)
        << c.anchor;
  }
  const Bytes root = ReadFixture("pki/root.der");
  Bytes otherDigest = digest;
  otherDigest[0] ^= 1;
  EXPECT_FALSE(signature->VerifiesUnder(root.data(), root.size(), otherDigest.data(), otherDigest.size()));
  EXPECT_FALSE(signature->VerifiesUnder(root.data(), root.size(), digest.data(), 20));
  EXPECT_FALSE(signature->VerifiesUnder(root.data(), root.size() - 1, digest.data(), digest.size()));
}

TEST(AuthenticodeSignedData, IsNamedByTheCertificatesAndToBeSignedHashesOfItsChain) {
  auto signature = ParseFirst("leaf-sha256.efi");
  ASSERT_NE(signature, nullptr);
  struct Case {
    const char* what;
    Bytes entry;
    bool named;
  };
  const Case cases[] = {
      {"the signer", ReadFixture("pki/leaf.der"), true},
      {"the embedded intermediate", ReadFixture("pki/inter.der"), true},
      {"the root the signer chains to", ReadFixture("pki/root.der"), true},
      {"an unrelated certificate", ReadFixture("pki/other.der"), false},
      {"the signer's SHA-256 TBS hash", EntryOf("leaf-tbs-sha256.esl"), true},
      {"the intermediate's SHA-384 TBS hash", EntryOf("inter-tbs-sha384.esl"), true},
      {"an unrelated SHA-512 TBS hash", EntryOf("other-tbs-sha512.esl"), false},
      {"a hash of no known length", Bytes(40, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(signature->IsNamedBy(c.entry.data(), c.entry.size()), c.named) << c.what;
}

std::string SubjectOf(X509* certificate) {
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  return name;
}

TEST(AuthenticodeSignedData, IsNamedThroughEverySignerAndEveryCarriedCertificate) {
  constexpr std::optional<size_t> CARRIED = std::nullopt;
  struct Case {
    const char* image;
    const char* entry;  // under pki/: a DER certificate, or a one-entry TBS-hash list
    bool named;
    std::string certificate;      // the certificate named
    std::optional<size_t> signer;  // whose chain holds or reaches it
  };
  const Case cases[] = {
      {"leaf-and-leaf2.efi", "leaf2.der", true, "/CN=imagegate Test Code Signing 2", 1},
      {"leaf-and-leaf2.efi", "leaf2-tbs-sha256.esl", true, "/CN=imagegate Test Code Signing 2", 1},
      {"leaf2-and-leaf.efi", "leaf2.der", true, "/CN=imagegate Test Code Signing 2", 0},
      {"leaf2-and-leaf.efi", "leaf.der", true, "/CN=imagegate Test Code Signing", 1},
      {"leaf2-and-leaf.efi", "inter.der", true, "/CN=imagegate Test Intermediate CA", 0},
      {"other-and-leaf.efi", "other.der", true, "/CN=imagegate Unrelated Signer", 0},
      // The root is carried by neither chain; only the second one's last certificate is its.
      {"other-and-leaf.efi", "root.der", true, "/CN=imagegate Test Intermediate CA", 1},
      {"leaf-carries-other.efi", "other.der", true, "/CN=imagegate Unrelated Signer", CARRIED},
      {"leaf-carries-other.efi", "other-tbs-sha512.esl", true, "/CN=imagegate Unrelated Signer", CARRIED},
      {"leaf-carries-other.efi", "leaf2.der", false, "", CARRIED},
      {"leaf-sha256.efi", "leaf2.der", false, "", CARRIED},
  };
  for (const Case& c : cases) {
    auto signature = ParseFirst(c.image);
    ASSERT_NE(signature, nullptr) << c.image;
    const std::string entryName = c.entry;
    const Bytes entry = entryName.ends_with(".esl") ? EntryOf(entryName) : ReadFixture("pki/" + entryName);
    const auto named = signature->NamedBy(entry.data(), entry.size());
    const std::string what = std::string(c.image) + " with " + c.entry;
    ASSERT_EQ(named.has_value(), c.named) << what;
    EXPECT_EQ(signature->IsNamedBy(entry.data(), entry.size()), c.named) << what;
    if (!named) continue;
    EXPECT_EQ(SubjectOf(named->certificate), c.certificate) << what;
    EXPECT_EQ(named->signer, c.signer) << what;
  }
}

TEST(AuthenticodeSignedData, GivesTheTimestampTimeOnlyUnderATrustedAuthority) {
  auto timestamped = ParseFirst("leaf-timestamped.efi");
  auto plain = ParseFirst("leaf-sha256.efi");
  ASSERT_NE(timestamped, nullptr);
  ASSERT_NE(plain, nullptr);
  const Bytes tsa = ReadFixture("pki/tsa.der");
  const Bytes root = ReadFixture("pki/root.der");
  const Bytes other = ReadFixture("pki/other.der");
  EXPECT_EQ(timestamped->TimestampTimeUnder(tsa.data(), tsa.size()), 1800014400);
  EXPECT_EQ(timestamped->TimestampTimeUnder(root.data(), root.size()), 1800014400);
  EXPECT_EQ(timestamped->TimestampTimeUnder(other.data(), other.size()), std::nullopt);
  EXPECT_EQ(plain->TimestampTimeUnder(tsa.data(), tsa.size()), std::nullopt);
}

std::vector<std::string> Subjects(const std::vector<X509*>& certificates) {
  std::vector<std::string> subjects;
  for (X509* certificate : certificates) subjects.push_back(SubjectOf(certificate));
  return subjects;
}

TEST(AuthenticodeSignedData, GivesTheSignersChainSignerFirstAndTheOtherCertificates) {
  auto chained = ParseFirst("leaf-sha256.efi");
  auto twice = AuthenticodeSignedData::Parse(SignaturesOf("other-then-leaf.efi")[1].data(),
                                             SignaturesOf("other-then-leaf.efi")[1].size());
  ASSERT_NE(chained, nullptr);
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(Subjects(chained->SignerChain()),
            (std::vector<std::string>{"/CN=imagegate Test Code Signing", "/CN=imagegate Test Intermediate CA"}));
  EXPECT_TRUE(chained->OtherCertificates().empty());
  EXPECT_EQ(Subjects(twice->SignerChain()),
            (std::vector<std::string>{"/CN=imagegate Test Code Signing", "/CN=imagegate Test Intermediate CA"}));

  // Each signer info has its chain; what audit mode enrols stays the first signer's chain and the
  // certificates outside it.
  auto twoSigners = ParseFirst("leaf2-and-leaf.efi");
  ASSERT_NE(twoSigners, nullptr);
  const std::vector<std::vector<X509*>> chains = twoSigners->SignerChains();
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(Subjects(chains[0]),
            (std::vector<std::string>{"/CN=imagegate Test Code Signing 2", "/CN=imagegate Test Intermediate CA"}));
  EXPECT_EQ(Subjects(chains[1]),
            (std::vector<std::string>{"/CN=imagegate Test Code Signing", "/CN=imagegate Test Intermediate CA"}));
  EXPECT_EQ(twoSigners->SignerChain(), chains[0]);
  EXPECT_EQ(Subjects(twoSigners->OtherCertificates()), std::vector<std::string>{"/CN=imagegate Test Code Signing"});
}

TEST(AuthenticodeSignedData, ReadsEachEntryOfATwiceSignedImage) {
  const std::vector<Bytes> signatures = SignaturesOf("other-then-leaf.efi");
  ASSERT_EQ(signatures.size(), 2u);
  const Bytes root = ReadFixture("pki/root.der");
  const Bytes other = ReadFixture("pki/other.der");
  auto first = AuthenticodeSignedData::Parse(signatures[0].data(), signatures[0].size());
  auto second = AuthenticodeSignedData::Parse(signatures[1].data(), signatures[1].size());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->VerifiesUnder(other.data(), other.size(), first->SignedDigest().data(), 32));
  EXPECT_FALSE(first->VerifiesUnder(root.data(), root.size(), first->SignedDigest().data(), 32));
  EXPECT_TRUE(second->VerifiesUnder(root.data(), root.size(), second->SignedDigest().data(), 32));
  EXPECT_EQ(first->SignedDigest(), second->SignedDigest()) << "both cover the image without its table";
}

}  // namespace
}  // namespace imagegate
