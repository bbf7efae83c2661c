// SPDX-License-Identifier: MIT
// The signatures the command line reports for an image are the signed data of the certificate
// table's entries as the verification handler walks them.
#include <gtest/gtest.h>

#include <cstring>

#include "tool/judging/certificate_table.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/verify/certificate_table_walk.hpp"
#include "pe_test_image.hpp"

namespace imagegate::testing {
namespace {

constexpr uint16_t WIN_CERT_REVISION = 0x0200;

void PutCertificateEntry(Bytes& image, size_t at, uint32_t length, uint16_t type) {
  Put32(image, at, length);
  Put16(image, at + 4, WIN_CERT_REVISION);
  Put16(image, at + 6, type);
}

// A signed-data entry, a PKCS#7 entry wrapped in WIN_CERTIFICATE_UEFI_GUID, an entry of another
// type (passed over), and a last signed-data entry whose length is not a multiple of 8.
TEST(ImageHeaderAgreement, SignaturesAreTheEntriesCarryingSignedData) {
  Bytes image = BuildTestImage({.certificateSize = 0x90});
  const uint32_t table = static_cast<uint32_t>(image.size() - 0x90);
  PutCertificateEntry(image, table, 0x20, WIN_CERT_TYPE_PKCS_SIGNED_DATA);
  PutCertificateEntry(image, table + 0x20, 0x30, WIN_CERT_TYPE_EFI_GUID);
  std::memcpy(&image[table + 0x28], &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID));
  PutCertificateEntry(image, table + 0x50, 0x10, 0x0001);
  PutCertificateEntry(image, table + 0x60, 0x29, WIN_CERT_TYPE_PKCS_SIGNED_DATA);
  const std::vector<SignatureLocation> found = ImageSignatureLocations(image);
  ASSERT_EQ(found.size(), 3u);
  const SignatureLocation expected[] = {
      {table, table + 8, 0x18}, {table + 0x20, table + 0x38, 0x18}, {table + 0x60, table + 0x68, 0x21}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].entryOffset, expected[i].entryOffset) << i;
    EXPECT_EQ(found[i].dataOffset, expected[i].dataOffset) << i;
    EXPECT_EQ(found[i].dataSize, expected[i].dataSize) << i;
  }

  // A signed-data entry no longer than its header ends the walk: the entries after it are never
  // checked, so none is reported.
  PutCertificateEntry(image, table + 0x20, 8, WIN_CERT_TYPE_PKCS_SIGNED_DATA);
  ASSERT_EQ(ImageSignatureLocations(image).size(), 1u);
  // A table that runs past the file is never walked.
  const PeOffsets offsets(image);
  Put32(image, offsets.Directory(4) + 4, 0x98);
  EXPECT_TRUE(ImageSignatureLocations(image).empty());
}

// A table whose end passes 4 GiB is never walked, and the walk says it was not read through
// (the image is then refused), rather than that it held no signature.
TEST(ImageHeaderAgreement, ATableEndingPastFourGibibytesIsNotReadThrough) {
  CertificateTableWalk walk(nullptr, 0xFFFFFFF0U, 0x20);
  SignedDataView view;
  EXPECT_FALSE(walk.Next(&view));
  EXPECT_EQ(walk.StoppedBy().Fault, IMAGE_FAULT_BYTES_AFTER_LAST_ENTRY);
  EXPECT_EQ(walk.StoppedBy().Offset, 0xFFFFFFF0U);
}

}  // namespace
}  // namespace imagegate::testing
