// SPDX-License-Identifier: MIT
// Every fixture's Authenticode digest against what independent tools compute for the same file:
// pesign --hash, osslsigncode (verify's calculated digest for signed files, extract-data for any
// file) and the digest each signature itself carries.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/crypto/authenticode_signed_data.hpp"
#include "platform/crypto/crypto_service.hpp"
#include "driver/verify/image_digest.hpp"
#include "driver/verify/pe_reader.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver_fixture.hpp"
#include "pe_test_image.hpp"

namespace imagegate::testing {
namespace {

std::string RunTool(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> chunk;
  size_t count;
  while ((count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), count);
  pclose(pipe);
  return output;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Hex(const UINT8* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t index = 0; index < size; ++index) {
    text += digits[bytes[index] >> 4];
    text += digits[bytes[index] & 15];
  }
  return text;
}

std::string Match(const std::string& text, const char* pattern) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(pattern))) return "";
  return Lower(found[1].str());
}

std::string PesignHash(const std::string& path) {
  return Match(RunTool("pesign --hash -i '" + path + "'"), "hash: ([0-9a-fA-F]+)");
}

// The SHA-256 digest in the SpcIndirectDataContent that `osslsigncode extract-data` writes.
std::string OsslsigncodeExtractedDigest(const std::string& path) {
  char name[] = "/tmp/imagegate-extract-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "";
  close(fd);
  std::filesystem::remove(name);  // osslsigncode will not overwrite a file
  RunTool("osslsigncode extract-data -h sha256 -in '" + path + "' -out '" + name + "'");
  const Bytes der = ReadFileBytes(name);
  std::filesystem::remove(name);
  // AlgorithmIdentifier { id-sha256, NULL } then OCTET STRING of 32 bytes.
  static const uint8_t marker[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                                   0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const auto found = std::search(der.begin(), der.end(), std::begin(marker), std::end(marker));
  if (found == der.end() || der.end() - found < static_cast<long>(sizeof marker + 32)) return "";
  return Hex(&*found + sizeof marker, 32);
}

// SHA-256 of the file with the given ranges (offset, length; in ascending order) left out, for
// an image whose sections follow its headers in file order up to its end.
std::string Sha256Without(const Bytes& image, const std::vector<std::pair<size_t, size_t>>& gaps) {
  Bytes kept;
  size_t from = 0;
  for (const auto& [offset, length] : gaps) {
    kept.insert(kept.end(), image.begin() + from, image.begin() + offset);
    from = offset + length;
  }
  kept.insert(kept.end(), image.begin() + from, image.end());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(kept.data(), kept.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

// How the two tools part from the Authenticode rule on two of the fixtures, modelled here so
// that the difference stays pinned down: pesign hashes the sections in section-table order, not
// in file order; osslsigncode hashes everything after the headers as one run up to the
// certificate table, so data that two sections share is hashed once.
enum class ToolModel { TableOrder, OneRun };

std::string ModelDigest(const Bytes& image, ToolModel model) {
  const PeOffsets at(image);
  const size_t entry = at.Directory(4);
  const uint32_t sizeOfHeaders = Get32(image, at.pe + 0x54);
  const uint32_t certificates = Get32(image, entry + 4);
  Bytes kept(image.begin(), image.begin() + at.pe + 0x58);
  kept.insert(kept.end(), image.begin() + at.pe + 0x5C, image.begin() + entry);
  kept.insert(kept.end(), image.begin() + entry + 8, image.begin() + sizeOfHeaders);
  const size_t end = image.size() - certificates;
  if (model == ToolModel::OneRun) {
    kept.insert(kept.end(), image.begin() + sizeOfHeaders, image.begin() + end);
  } else {
    size_t sum = sizeOfHeaders;
    for (int index = 0; index < Get16(image, at.pe + 6); ++index) {
      const uint32_t size = Get32(image, at.Section(index) + 0x10);
      const uint32_t pointer = Get32(image, at.Section(index) + 0x14);
      kept.insert(kept.end(), image.begin() + pointer, image.begin() + pointer + size);
      sum += size;
    }
    if (end > sum) kept.insert(kept.end(), image.begin() + sum, image.begin() + end);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(kept.data(), kept.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

class ImageDigestCrossCheck : public PlatformTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    CryptoService = service.Interface();
    if (RunTool("command -v pesign && command -v osslsigncode").find("osslsigncode") == std::string::npos) {
      GTEST_FAIL() << "pesign and osslsigncode are needed (scripts/bootstrap installs them)";
    }
  }

  // The image accepted by the header reader, as the verification handler sets it.
  bool Use(const Bytes& image) {
    CurrentImage = {image.data(), image.size(), 0, nullptr};
    PeImageContext context = {};
    context.Reader = ReadVerifiedImage;
    context.ReaderData = const_cast<uint8_t*>(image.data());
    if (EFI_ERROR(PeDescribeImage(&context))) return false;
    CurrentImage.HeaderOffset = context.HeaderOffset;
    CurrentImage.PeHeader = image.data() + context.HeaderOffset;
    return true;
  }

  std::string Digest(const Bytes& image, UINT32 algorithm) {
    if (!Use(image) || !ComputeImageDigest(algorithm)) return "failed";
    return Hex(ImageDigest.Bytes, ImageDigest.Size);
  }

  HostCryptoService service;
};

std::vector<std::string> Fixtures() {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(FixturePath("images"))) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(ImageDigestCrossCheck, EveryFixtureMatchesPesignAndOsslsigncode) {
  const std::vector<std::string> fixtures = Fixtures();
  ASSERT_GE(fixtures.size(), 20u);
  for (const std::string& path : fixtures) {
    SCOPED_TRACE(path);
    const Bytes image = ReadFileBytes(path);
    const std::string ours = Digest(image, DIGEST_SHA256);
    ASSERT_EQ(ours.size(), 64u) << ours;
    const PeOffsets at(image);
    if (Get32(image, at.rvaCount) <= 4) {
      // No certificate-table entry: osslsigncode refuses the file, and pesign leaves out the 8
      // bytes where the entry would be, which here belong to the section table. Firmware hashes
      // the headers whole after CheckSum.
      EXPECT_EQ(OsslsigncodeExtractedDigest(path), "");
      EXPECT_EQ(PesignHash(path), Sha256Without(image, {{at.pe + 0x58, 4}, {at.pe + (at.plus ? 0xA8 : 0x98), 8}}));
      EXPECT_EQ(ours, Sha256Without(image, {{at.pe + 0x58, 4}}));
      continue;
    }
    const std::string name = std::filesystem::path(path).filename();
    const bool outOfOrder = name.rfind("sections-out-of-order", 0) == 0;
    const bool sharedData = name.rfind("same-raw-pointer", 0) == 0;
    if (outOfOrder) {
      EXPECT_NE(ours, PesignHash(path));
      EXPECT_EQ(PesignHash(path), ModelDigest(image, ToolModel::TableOrder));
    } else {
      EXPECT_EQ(ours, PesignHash(path));
    }

    const bool signedImage = !FirstSignedData(image).empty();
    const std::string extracted = OsslsigncodeExtractedDigest(path);
    ASSERT_EQ(extracted.size(), 64u);
    if (sharedData) {
      EXPECT_NE(ours, extracted);
      EXPECT_EQ(extracted, ModelDigest(image, ToolModel::OneRun));
    } else if (signedImage || image.size() % 8 == 0) {
      EXPECT_EQ(ours, extracted);
    } else {
      // osslsigncode hashes the zero padding that signing would add; the file as it is differs.
      Bytes padded = image;
      padded.resize((image.size() + 7) / 8 * 8, 0);
      EXPECT_NE(ours, extracted);
      EXPECT_EQ(Digest(padded, DIGEST_SHA256), extracted);
    }

    if (signedImage) {
      // verify's calculated digest, in the algorithm of the primary signature.
      const std::string report = RunTool("osslsigncode verify -in '" + path + "'");
      const std::string algorithm = Match(report, "Message digest algorithm\\s*:\\s*(SHA\\d+)");
      const std::pair<const char*, UINT32> names[] = {
          {"sha1", DIGEST_SHA1}, {"sha256", DIGEST_SHA256}, {"sha384", DIGEST_SHA384}, {"sha512", DIGEST_SHA512}};
      const auto known =
          std::find_if(std::begin(names), std::end(names), [&](const auto& name) { return algorithm == name.first; });
      ASSERT_NE(known, std::end(names)) << report;
      EXPECT_EQ(Digest(image, known->second), Match(report, "Calculated message digest\\s*:\\s*([0-9A-Fa-f]+)"));
    }
  }
}

TEST_F(ImageDigestCrossCheck, DigestForSignedDataComputesWhatEachSignatureCarries) {
  int signatures = 0;
  for (const std::string& path : Fixtures()) {
    const Bytes image = ReadFileBytes(path);
    const Bytes signedData = FirstSignedData(image);
    if (signedData.empty()) continue;
    SCOPED_TRACE(path);
    ++signatures;
    ASSERT_TRUE(Use(image));
    ASSERT_EQ(DigestForSignedData(signedData.data(), signedData.size()), EFI_SUCCESS);
    const auto parsed = AuthenticodeSignedData::Parse(signedData.data(), signedData.size());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(Hex(ImageDigest.Bytes, ImageDigest.Size),
              Hex(parsed->SignedDigest().data(), parsed->SignedDigest().size()));
  }
  EXPECT_GE(signatures, 10);
}

}  // namespace
}  // namespace imagegate::testing
