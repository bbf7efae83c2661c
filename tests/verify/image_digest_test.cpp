// SPDX-License-Identifier: MIT
// The Authenticode digest: the region list it hands to the crypto service (headers, sections in
// file order, trailing data, the 27-region limit), its failures, and DigestForSignedData.
#include "driver/verify/image_digest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <utility>
#include <vector>

#include "platform/crypto/crypto_service.hpp"
#include "driver/include/guids.hpp"
#include "driver/verify/pe_reader.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver_fixture.hpp"
#include "pe_test_image.hpp"

namespace imagegate::testing {
namespace {

// A crypto service that records what it is asked and answers as told.
struct RecordingCryptoService {
  // The first slot is null, so code tested against this recorder may call only the PKCS#7 and hash
  // slots.
  CRYPTO_SERVICE_PROTOCOL protocol = {nullptr, &Pkcs7, &Hash};
  EFI_STATUS hashStatus = EFI_SUCCESS;
  EFI_STATUS pkcs7Status = EFI_SUCCESS;
  // Pkcs7 writes this code through the caller's data pointer, but only when pkcs7Status is not an
  // error.
  UINT8 algorithmCell = 1;
  // When false, Pkcs7 reports its status without touching the caller's cell, so the result depends
  // on the value the caller put there before the call.
  bool writeCell = true;

  int hashCalls = 0;
  EFI_GUID algorithm = {};
  // Start pointer and length of each region of the last Hash call. The bytes are not copied, so an
  // entry means something only while the hashed image is alive and unmoved.
  std::vector<std::pair<const UINT8*, UINT64>> regions;
  struct Pkcs7Call {
    const UINT8* signedData;
    UINT64 size;
    const UINT8* reference;
    UINT64 referenceSize;
    UINT64 dataSize;
    UINT8 operation;
    UINT32 flags;
  };
  // Grows by one with each query and is never cleared, unlike regions, which holds a single call.
  std::vector<Pkcs7Call> pkcs7Calls;

  // The callbacks are static and get no context besides self, so the recorder is recovered from
  // the protocol pointer itself.
  static RecordingCryptoService& Of(CRYPTO_SERVICE_PROTOCOL* self) {
    return *reinterpret_cast<RecordingCryptoService*>(self);
  }

  static EFI_STATUS EFIAPI Hash(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm, UINT64 count,
                                const UINT8* const* starts, const UINT64* lengths, UINT8* output) {
    RecordingCryptoService& service = Of(self);
    ++service.hashCalls;
    service.algorithm = *algorithm;
    // Clearing first means that regions describes one call alone. A digest that fails before it
    // hashes leaves the previous list standing, so a test that expects no regions has to clear the
    // list itself.
    service.regions.clear();
    // The start and length arrays belong to the caller and need not outlive the call, so their
    // entries are copied out here.
    for (UINT64 index = 0; index < count; ++index) service.regions.emplace_back(starts[index], lengths[index]);
    // Writes 64 bytes whatever the algorithm, the length of a SHA-512 digest, so output must have
    // room for that many. EFI_ERROR looks at the top bit of the status, so a warning still
    // delivers a digest while an error leaves output untouched.
    if (!EFI_ERROR(service.hashStatus)) std::memset(output, 0x5A, 64);
    return service.hashStatus;
  }

  static EFI_STATUS EFIAPI Pkcs7(CRYPTO_SERVICE_PROTOCOL* self, const UINT8* signedData, UINT64 size,
                                 const UINT8* reference, UINT64 referenceSize, VOID** data, UINT64* dataSize,
                                 UINT8 operation, UINT32 flags) {
    RecordingCryptoService& service = Of(self);
    // dataSize is dereferenced here, so the caller must pass a real pointer; the value recorded is
    // the one it held on entry.
    service.pkcs7Calls.push_back({signedData, size, reference, referenceSize, *dataSize, operation, flags});
    if (!EFI_ERROR(service.pkcs7Status) && service.writeCell) *static_cast<UINT8*>(*data) = service.algorithmCell;
    return service.pkcs7Status;
  }
};
// Of casts the protocol pointer straight to the recorder. That works only while protocol is the
// first member; a field placed before it would shift every access.
static_assert(offsetof(RecordingCryptoService, protocol) == 0);

class ImageDigestTest : public PlatformTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    // Replaces the service behind the driver's global pointer, so that each hash and PKCS#7 query
    // of the test lands in recorder.
    CryptoService = &recorder.protocol;
    // Counted after StartDriver, so that what the driver itself keeps allocated is not taken for a
    // leak of the digest code.
    outstanding = firmware->PoolServices().OutstandingCount();
  }
  void TearDown() override {
    // Checked for every test, including those in which the digest fails, so each exit path of
    // ComputeImageDigest has to release the section copy. The check comes before the base class
    // tears the firmware down.
    EXPECT_EQ(firmware->PoolServices().OutstandingCount(), outstanding) << "the section copy leaked";
    PlatformTest::TearDown();
  }

  // Sets CurrentImage as the verification handler does once the image is accepted.
  void Use(const Bytes& image) {
    // CurrentImage borrows the vector's storage. The image must outlive the digest call, and a
    // test that rebuilds it must call Use again, because the assignment may move the bytes.
    CurrentImage.Base = image.data();
    CurrentImage.Size = image.size();
    CurrentImage.HeaderOffset = static_cast<UINT32>(PeOffsets(image).pe);
    CurrentImage.PeHeader = image.data() + CurrentImage.HeaderOffset;
  }

  // The regions of the last hash, as offsets into the image and lengths.
  std::vector<std::pair<UINT64, UINT64>> Regions(const Bytes& image) const {
    std::vector<std::pair<UINT64, UINT64>> result;
    // Subtracting the base gives an offset only if image is the same buffer that was hashed; a
    // copy with equal contents would give meaningless numbers.
    for (const auto& [start, length] : recorder.regions) result.emplace_back(start - image.data(), length);
    return result;
  }

  RecordingCryptoService recorder;
  size_t outstanding = 0;
};

using RegionOffsets = std::vector<std::pair<UINT64, UINT64>>;

TEST_F(ImageDigestTest, HashesHeadersWithoutChecksumAndCertificateEntryThenSectionsThenTrailingData) {
  for (bool plus : {true, false}) {
    TestImageSpec spec;
    spec.pe32Plus = plus;
    spec.certificateSize = 0x48;
    spec.trailingBytes = 0x10;
    const Bytes image = BuildTestImage(spec);
    Use(image);
    ASSERT_TRUE(ComputeImageDigest(DIGEST_SHA256));
    // The data directories start 0x70 bytes into a PE32+ optional header and 0x60 bytes into a
    // PE32 one, and entry 4 lies 0x20 further. With the 0x18 bytes of signature and file header
    // that makes 0xA8 or 0x98 from the PE header.
    const UINT64 entry = 0x40 + (plus ? 0xA8 : 0x98);
    // For PE32+ the entry is at 0xE8, so the header regions are 0 to 0x98, 0x9C to 0xE8 and 0xF0
    // to 0x200, leaving out the 4-byte checksum and the 8-byte entry. The 0x48 bytes of
    // certificate table from 0x610 on appear in no region.
    const RegionOffsets expected = {
        {0, 0x40 + 0x58}, {0x40 + 0x5C, entry - 0x9C}, {entry + 8, 0x200 - entry - 8}, {0x200, 0x200}, {0x400, 0x200},
        {0x600, 0x10}};
    EXPECT_EQ(Regions(image), expected) << plus;
    EXPECT_TRUE(CompareGuid(recorder.algorithm, EFI_HASH_ALGORITHM_SHA256_GUID));
  }
}

TEST_F(ImageDigestTest, FourDirectoriesHashTwoHeaderRegions) {
  TestImageSpec spec;
  // With four directories, entry 4 does not exist, so the checksum is the only gap and the headers
  // after it form a single region.
  spec.rvaCount = 4;
  const Bytes image = BuildTestImage(spec);
  Use(image);
  ASSERT_TRUE(ComputeImageDigest(DIGEST_SHA1));
  const RegionOffsets expected = {{0, 0x98}, {0x9C, 0x200 - 0x9C}, {0x200, 0x200}, {0x400, 0x200}};
  EXPECT_EQ(Regions(image), expected);
}

TEST_F(ImageDigestTest, HashesSectionsInFileOrderAndEqualPointersInTableOrder) {
  TestImageSpec spec;
  spec.sections = 3;
  Bytes image = BuildTestImage(spec);
  const PeOffsets at(image);
  // Table order 0x600, 0x200, 0x400.
  const Bytes original = image;
  // Whole 40-byte headers are permuted while the section data stays put, so only the table order
  // changes. The copies read from original because image is being overwritten.
  std::memcpy(&image[at.Section(0)], &original[at.Section(2)], 40);
  std::memcpy(&image[at.Section(1)], &original[at.Section(0)], 40);
  std::memcpy(&image[at.Section(2)], &original[at.Section(1)], 40);
  Use(image);
  ASSERT_TRUE(ComputeImageDigest(DIGEST_SHA256));
  RegionOffsets regions = Regions(image);
  // The first three regions are the header pieces of an image with a certificate entry; what
  // follows are the sections.
  RegionOffsets sections(regions.begin() + 3, regions.end());
  EXPECT_EQ(sections, (RegionOffsets{{0x200, 0x200}, {0x400, 0x200}, {0x600, 0x200}}));

  // Three sections sharing PointerToRawData 0x200, of sizes 0x100, 0x80 and 0x40, keep table order.
  image = BuildTestImage(spec);
  // Section 0 already points at 0x200. The sizes fall from one table entry to the next, so a sort
  // that used the size to break ties in ascending order would show up as a different list.
  Put32(image, at.Section(1) + 0x14, 0x200);
  Put32(image, at.Section(1) + 0x10, 0x80);
  Put32(image, at.Section(0) + 0x10, 0x100);
  Put32(image, at.Section(2) + 0x14, 0x200);
  Put32(image, at.Section(2) + 0x10, 0x40);
  // 0x200 + 0x100 + 0x80 + 0x40 bytes counted; the rest of the file is trailing data.
  Use(image);
  ASSERT_TRUE(ComputeImageDigest(DIGEST_SHA256));
  regions = Regions(image);
  sections.assign(regions.begin() + 3, regions.end());
  // Trailing data starts at the sum of the counted bytes, 0x200 + 0x1C0 = 0x3C0, and not at 0x300,
  // where the furthest section ends. It runs to the end of the 0x800-byte file.
  EXPECT_EQ(sections, (RegionOffsets{{0x200, 0x100}, {0x200, 0x80}, {0x200, 0x40}, {0x3C0, 0x800 - 0x3C0}}));
}

TEST_F(ImageDigestTest, TakesAtMost27Regions) {
  TestImageSpec spec;
  // Three header regions and 24 sections make exactly 27. The certificate table adds none, since
  // it is left out of the digest.
  spec.sections = 24;
  spec.sectionSize = 0x40;
  spec.certificateSize = 0x20;
  Bytes image = BuildTestImage(spec);
  Use(image);
  ASSERT_TRUE(ComputeImageDigest(DIGEST_SHA256));
  EXPECT_EQ(recorder.regions.size(), 27u);

  // Further bytes before the certificate table would be a 28th region.
  spec.trailingBytes = 8;
  image = BuildTestImage(spec);
  Use(image);
  // The count is reset so that the zero below proves that the limit is enforced before the service
  // is called, not by an error from it.
  recorder.hashCalls = 0;
  EXPECT_FALSE(ComputeImageDigest(DIGEST_SHA256));
  EXPECT_EQ(recorder.hashCalls, 0);

  // So would a 25th section with data.
  spec.sections = 25;
  spec.trailingBytes = 0;
  image = BuildTestImage(spec);
  Use(image);
  EXPECT_FALSE(ComputeImageDigest(DIGEST_SHA256));
  EXPECT_EQ(recorder.hashCalls, 0);
}

TEST_F(ImageDigestTest, TrailingDataRule) {
  // A file of headers (0x200) and two sections (0x400) is 0x600 bytes of counted data; the
  // certificate table's Size is 0x40 throughout.
  struct Case {
    const char* name;
    UINT64 fileSize;
    bool result;
    size_t regions;  // 5 without a trailing region
  };
  const Case cases[] = {
      {"exactly the data and the certificate table", 0x640, true, 5},
      {"more than the certificate table after the data", 0x650, true, 6},
      {"less than the certificate table after the data", 0x630, false, 0},
      {"nothing after the data, whatever the table's Size", 0x600, true, 5},
  };
  for (const Case& c : cases) {
    TestImageSpec spec;
    Bytes image = BuildTestImage(spec);
    const PeOffsets at(image);
    // The default image has no certificate table, so its directory entry is filled in by hand:
    // offset 0x600, right behind the counted data, and size 0x40. Only the file length then varies
    // between cases.
    Put32(image, at.Directory(4), 0x600);
    Put32(image, at.Directory(4) + 4, 0x40);
    image.resize(c.fileSize, 0xCE);
    Use(image);
    // The failing case never reaches Hash, so without this it would still show the regions of the
    // case before it.
    recorder.regions.clear();
    EXPECT_EQ(ComputeImageDigest(DIGEST_SHA256), c.result) << c.name;
    EXPECT_EQ(recorder.regions.size(), c.regions) << c.name;
    if (c.regions == 6) {
      // 0x650 - 0x600 leaves 0x50 bytes after the data; taking off the table's 0x40 leaves 0x10 to
      // hash.
      EXPECT_EQ(Regions(image).back(), (std::pair<UINT64, UINT64>{0x600, 0x10})) << c.name;
    }
  }
}

TEST_F(ImageDigestTest, AlgorithmAboveThreeLeavesTheRecordButClearsTheBytes) {
  const Bytes image = BuildTestImage({});
  Use(image);
  ASSERT_TRUE(ComputeImageDigest(DIGEST_SHA384));
  EXPECT_EQ(ImageDigest.Size, 48u);
  EXPECT_TRUE(CompareGuid(ImageDigest.CertType, EFI_CERT_SHA384_GUID));
  // A nonzero byte from the recorder proves that there was something to clear before the next
  // call.
  EXPECT_EQ(ImageDigest.Bytes[0], 0x5A);

  // The bytes are wiped although the algorithm is refused, while Algorithm, Size and CertType
  // still describe the SHA-384 digest. After a failure these fields therefore say nothing about
  // whether Bytes holds a digest.
  EXPECT_FALSE(ComputeImageDigest(DIGEST_NONE));
  EXPECT_EQ(ImageDigest.Algorithm, DIGEST_SHA384);
  EXPECT_EQ(ImageDigest.Size, 48u);
  EXPECT_TRUE(CompareGuid(ImageDigest.CertType, EFI_CERT_SHA384_GUID));
  for (UINT8 byte : ImageDigest.Bytes) EXPECT_EQ(byte, 0);
}

TEST_F(ImageDigestTest, FailuresKeepTheRequestedAlgorithm) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, const PeOffsets&)> edit;
  };
  // Every edit has to make the digest fail before the service is called. Two are easy to misread.
  // The changed optional header size puts the section table 50 bytes before the end, so the first
  // 40-byte header fits and the second does not. A SizeOfHeaders of pe + 0xB0 ends right behind
  // the certificate entry, so the third header region would have length zero.
  const Case cases[] = {
      {"unknown magic", [](Bytes& b, const PeOffsets& o) { Put16(b, o.pe + 0x18, 0x107); }},
      {"section beyond the buffer", [](Bytes& b, const PeOffsets& o) { Put32(b, o.Section(1) + 0x10, 0x10000); }},
      {"section table longer than the file", [](Bytes& b, const PeOffsets& o) { Put16(b, o.pe + 6, 0xFFFF); }},
      {"section header outside the buffer",
       [](Bytes& b, const PeOffsets& o) { Put16(b, o.pe + 0x14, static_cast<uint16_t>(b.size() - o.pe - 24 - 50)); }},
      {"sections adding up beyond the file",
       [](Bytes& b, const PeOffsets& o) {
         // Each section lies inside the 0x600-byte file, the second from 0x200 to 0x600, but the
         // counted sum is 0x200 + 0x200 + 0x400 = 0x800.
         Put32(b, o.Section(1) + 0x14, 0x200);
         Put32(b, o.Section(1) + 0x10, 0x400);
       }},
      {"empty header region",
       [](Bytes& b, const PeOffsets& o) { Put32(b, o.pe + 0x54, static_cast<uint32_t>(o.pe + 0xB0)); }},
      {"SizeOfHeaders before the certificate entry",
       [](Bytes& b, const PeOffsets& o) { Put32(b, o.pe + 0x54, static_cast<uint32_t>(o.pe + 0x60)); }},
      {"SizeOfHeaders beyond the file", [](Bytes& b, const PeOffsets& o) { Put32(b, o.pe + 0x54, 0x10000); }},
  };
  for (const Case& c : cases) {
    Bytes image = BuildTestImage({});
    c.edit(image, PeOffsets(image));
    Use(image);
    recorder.hashCalls = 0;
    EXPECT_FALSE(ComputeImageDigest(DIGEST_SHA512)) << c.name;
    EXPECT_EQ(recorder.hashCalls, 0) << c.name;
    // Algorithm, size and type are already those of the request even though parsing failed, so
    // they are set before the image is examined.
    EXPECT_EQ(ImageDigest.Algorithm, DIGEST_SHA512) << c.name;
    EXPECT_EQ(ImageDigest.Size, 64u) << c.name;
    EXPECT_TRUE(CompareGuid(ImageDigest.CertType, EFI_CERT_SHA512_GUID)) << c.name;
  }

  const Bytes image = BuildTestImage({});
  Use(image);
  // Here the image is valid and only the service fails; the record still names SHA-1, but its
  // bytes have to be zero.
  recorder.hashStatus = EFI_DEVICE_ERROR;
  EXPECT_FALSE(ComputeImageDigest(DIGEST_SHA1));
  for (UINT8 byte : ImageDigest.Bytes) EXPECT_EQ(byte, 0);
  EXPECT_EQ(ImageDigest.Algorithm, DIGEST_SHA1);
  recorder.hashStatus = EFI_WARN_BUFFER_TOO_SMALL;  // a warning is success
  EXPECT_TRUE(ComputeImageDigest(DIGEST_SHA1));
}

TEST_F(ImageDigestTest, TheSectionCopyIsOneAllocationEvenWithoutSections) {
  TestImageSpec spec;
  spec.sections = 0;
  const Bytes image = BuildTestImage(spec);
  Use(image);
  const uint64_t before = firmware->PoolServices().AllocationCalls();
  ASSERT_TRUE(ComputeImageDigest(DIGEST_SHA256));
  // The allocation is made even when there is nothing to sort, so an image without sections can
  // fail for lack of memory like any other.
  EXPECT_EQ(firmware->PoolServices().AllocationCalls(), before + 1);

  for (FaultMode mode : {FaultMode::Transient, FaultMode::Persistent}) {
    // One digest makes one allocation, so the armed fault can only hit the section copy. The
    // digest must then fail without hashing anything.
    firmware->Faults().Arm(1, mode);
    recorder.hashCalls = 0;
    EXPECT_FALSE(ComputeImageDigest(DIGEST_SHA256));
    EXPECT_EQ(recorder.hashCalls, 0);
    firmware->Faults().Disarm();
  }
}

TEST_F(ImageDigestTest, DigestForSignedDataAsksTheAlgorithmThenComputesIt) {
  const Bytes image = BuildTestImage({});
  Use(image);
  const UINT8 signedData[16] = {0x30};

  // The code written by the query is used directly as the DIGEST_ value, with no translation
  // between the two.
  recorder.algorithmCell = DIGEST_SHA384;
  EXPECT_EQ(DigestForSignedData(signedData, sizeof signedData), EFI_SUCCESS);
  ASSERT_EQ(recorder.pkcs7Calls.size(), 1u);
  const auto& call = recorder.pkcs7Calls[0];
  EXPECT_EQ(call.signedData, signedData);
  EXPECT_EQ(call.size, sizeof signedData);
  EXPECT_EQ(call.reference, nullptr);
  EXPECT_EQ(call.referenceSize, 0u);
  // The size goes in as zero although the answer is one byte written through data, so the recorder
  // sees what the caller initialised.
  EXPECT_EQ(call.dataSize, 0u);
  EXPECT_EQ(call.operation, P7_OP_DIGEST_ALGORITHM);
  EXPECT_EQ(call.flags, 1u);
  EXPECT_EQ(ImageDigest.Algorithm, DIGEST_SHA384);
  EXPECT_TRUE(CompareGuid(recorder.algorithm, EFI_HASH_ALGORITHM_SHA384_GUID));

  // A warning from the query is passed on after a good digest.
  recorder.pkcs7Status = EFI_WARN_UNKNOWN_GLYPH;
  recorder.algorithmCell = DIGEST_SHA1;
  EXPECT_EQ(DigestForSignedData(signedData, sizeof signedData), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(ImageDigest.Algorithm, DIGEST_SHA1);

  // A failed digest is a security violation.
  recorder.pkcs7Status = EFI_SUCCESS;
  recorder.hashStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(DigestForSignedData(signedData, sizeof signedData), EFI_SECURITY_VIOLATION);
  recorder.hashStatus = EFI_SUCCESS;

  // An unknown algorithm code computes nothing and leaves ImageDigest as it was; so does a
  // query error, whose status comes back unchanged.
  ASSERT_TRUE(ComputeImageDigest(DIGEST_SHA256));
  recorder.hashCalls = 0;
  // Taken after a successful SHA-256 digest, so Bytes is nonzero and a wipe would be noticed.
  // ComputeImageDigest clears the bytes for an algorithm it does not know, so DigestForSignedData
  // has to turn such a code away before calling it.
  const ImageDigestRecord held = ImageDigest;
  const auto unchanged = [&held] {
    return ImageDigest.Algorithm == held.Algorithm && ImageDigest.Size == held.Size &&
           CompareGuid(ImageDigest.CertType, held.CertType) &&
           std::memcmp(ImageDigest.Bytes, held.Bytes, sizeof held.Bytes) == 0;
  };
  struct Case {
    EFI_STATUS status;
    UINT8 cell;
    bool writeCell;
    EFI_STATUS expected;
  };
  // In the second case the query succeeds but writes nothing. The expected EFI_UNSUPPORTED means
  // that the caller's cell must start out as a code that is not a known algorithm. In the last two
  // the status is an error, so the recorder ignores the cell value.
  const Case cases[] = {{EFI_SUCCESS, 4, true, EFI_UNSUPPORTED},
                        {EFI_SUCCESS, 0, false, EFI_UNSUPPORTED},
                        {EFI_INVALID_PARAMETER, 1, true, EFI_INVALID_PARAMETER},
                        {EFI_NOT_FOUND, 1, true, EFI_NOT_FOUND}};
  for (const Case& c : cases) {
    recorder.pkcs7Status = c.status;
    recorder.algorithmCell = c.cell;
    recorder.writeCell = c.writeCell;
    EXPECT_EQ(DigestForSignedData(signedData, sizeof signedData), c.expected);
    EXPECT_EQ(recorder.hashCalls, 0);
    EXPECT_TRUE(unchanged());
  }
}

// The digest through the real crypto service equals one OpenSSL pass over the same bytes.
TEST_F(ImageDigestTest, HostServiceDigestEqualsOpenSslOverTheRegions) {
  HostCryptoService service;
  CryptoService = service.Interface();
  TestImageSpec spec;
  spec.certificateSize = 0x18;
  spec.trailingBytes = 0x28;
  const Bytes image = BuildTestImage(spec);
  Use(image);

  // From 0xF0 on, the rest of the headers, both sections and the 0x28 trailing bytes lie next to
  // each other, so one range up to the 0x18-byte certificate table covers them all. Only the
  // checksum and the certificate entry have to be cut out.
  Bytes hashed(image.begin(), image.begin() + 0x98);
  hashed.insert(hashed.end(), image.begin() + 0x9C, image.begin() + 0xE8);
  hashed.insert(hashed.end(), image.begin() + 0xF0, image.end() - 0x18);
  const std::pair<UINT32, const EVP_MD*> algorithms[] = {{DIGEST_SHA1, EVP_sha1()},
                                                         {DIGEST_SHA256, EVP_sha256()},
                                                         {DIGEST_SHA384, EVP_sha384()},
                                                         {DIGEST_SHA512, EVP_sha512()}};
  for (const auto& [algorithm, md] : algorithms) {
    ASSERT_TRUE(ComputeImageDigest(algorithm));
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest returns 1 on success and sets size to the digest length, which is then also the
    // number of bytes compared.
    ASSERT_EQ(EVP_Digest(hashed.data(), hashed.size(), expected, &size, md, nullptr), 1);
    EXPECT_EQ(ImageDigest.Size, size);
    EXPECT_EQ(std::memcmp(ImageDigest.Bytes, expected, size), 0) << algorithm;
  }
}

}  // namespace
}  // namespace imagegate::testing
