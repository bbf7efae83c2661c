// SPDX-License-Identifier: MIT
// Hostile bytes through FileAuthentication, with Secure Boot on and a "db" that trusts the
// signer's root: images and databases edited from the committed fixtures, each refused or handled
// as the rules say. Every image lies in a heap buffer of its exact size and every database in a
// pool block of its own, so a read outside either is a sanitizer finding.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scenario_catalogue.hpp"

namespace imagegate::testing {
namespace {

using catalogue::Bytes;
using catalogue::Certificate;
using catalogue::ReadFixture;

// Turns good fixtures into malformed images and signature databases and compares the verdict on
// each with the expected one. Small writers patch single header fields, and other helpers build
// signature lists with false sizes, deeply nested DER or altered revocation times. Each table row
// pairs an edit of the image with a set of databases; the loop at the end applies the edit, boots
// a new platform with those databases and sends one request. The writers do not check bounds, so
// offsets must come from a fixture that was really read.
void PutU16(Bytes& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }
void PutU32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
uint32_t GetU32(const Bytes& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Where the fields of the fixture's headers lie.
struct Layout {
  // The offsets are read before the edit and handed to it by value, so an edit that overwrites the
  // directory can still find the table through tableOffset.
  explicit Layout(const Bytes& image)
      : pe(GetU32(image, 0x3C)), securityDirectory(pe + 0xA8), tableOffset(GetU32(image, pe + 0xA8)) {}
  // Declared first because members are initialised in declaration order and the two others are
  // computed from pe.
  uint32_t pe;
  // 0xA8 is 24 bytes of signature and COFF header, 112 of PE32+ optional header ahead of the
  // directories, and 4 * 8 for directories 0 to 3.
  uint32_t securityDirectory;  // PE32+ data directory 4: offset and size of the certificate table
  // A file offset, not an RVA: the certificate table is not mapped with the image.
  uint32_t tableOffset;
};

// A DER value nested `depth` SEQUENCEs deep around a NULL, lengths in their shortest form.
Bytes NestedSequence(int depth) {
  Bytes der = {0x05, 0x00};
  // Works from the inside out, wrapping what exists so far: two passes give 30 04 30 02 05 00. The
  // content reaches 0x80 bytes at the 64th pass, whose header is then 30 81 80.
  for (int i = 0; i < depth; ++i) {
    const size_t length = der.size();
    Bytes header = {0x30};
    if (length < 0x80) {
      header.push_back(static_cast<uint8_t>(length));
    } else {
      Bytes digits;
      // Most significant byte first and no leading zeros: a length of 300 becomes 01 2C, behind a
      // count byte of 0x82.
      for (size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(rest));
      header.push_back(static_cast<uint8_t>(0x80 | digits.size()));
      header.insert(header.end(), digits.begin(), digits.end());
    }
    der.insert(der.begin(), header.begin(), header.end());
  }
  return der;
}

// A list header of 28 bytes with the given sizes, and room for one entry of `entry` bytes.
Bytes ListWithSizes(uint32_t listSize, uint32_t headerSize, uint32_t signatureSize, size_t entry = 16) {
  // The sizes are written as given, whatever the buffer really holds. With the default entry the
  // true total is 28 + 16 = 44, so a case passing 44 has an honest list size and is wrong in
  // another field.
  Bytes list(28 + entry, 0);
  std::memcpy(list.data(), &EFI_CERT_X509_GUID, sizeof(EFI_GUID));
  PutU32(list, 16, listSize);
  // A value of 0xFFFFFFF0 plus the 28-byte list header is 12 in 32 bits, so a bound tested on the
  // wrapped sum would pass.
  PutU32(list, 20, headerSize);
  PutU32(list, 24, signatureSize);
  return list;
}

Bytes Concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The revocation time of the entry in the fixture list that revokes the signer after its
// timestamp: list header 28, owner 16, to-be-signed hash 32.
constexpr size_t REVOCATION_TIME = 28 + 16 + 32;

Bytes RevocationWith(const std::function<void(Bytes&)>& edit) {
  Bytes dbx = ReadFixture("pki/leaf-revoked-after-timestamp.esl");
  edit(dbx);
  return dbx;
}

struct HostileCase {
  const char* what;
  std::string base;                          // the fixture image edited
  std::function<void(Bytes&, Layout)> edit;  // the image's bytes
  catalogue::VerificationBoot boot;          // the databases
  EFI_STATUS verdict;
};

TEST(HostileInputScenario, EachIsRefusedOrHandledAsTheRulesSay) {
  const Bytes root = Certificate("root.der");
  const Bytes leafRevokedLater = ReadFixture("pki/leaf-revoked-after-timestamp.esl");
  const Bytes tsa = Certificate("tsa.der");
  const auto none = [](Bytes&, Layout) {};
  // dwLength is the first field of a certificate entry and counts its own 8-byte header. So 7 is
  // shorter than the header, and 8 leaves no signature behind it.
  const auto dwLength = [](uint32_t value) {
    return [value](Bytes& image, Layout at) { PutU32(image, at.tableOffset, value); };
  };
  // The field argument is an offset into EFI_TIME: Year at 0 (two bytes, low byte first), Month 2,
  // Day 3, Hour 4, Minute 5, Second 6. So time(2, {13}) writes byte 78 of the list, and {0xB1,
  // 0x07} at 0 is year 0x07B1, 1969. Year 65535 is allowed because it still converts, to a date
  // after the timestamp.
  const auto time = [&](size_t field, std::vector<uint8_t> value) {
    return catalogue::VerificationBoot{.db = root,
                                       .dbx = RevocationWith([&](Bytes& dbx) {
                                         std::memcpy(dbx.data() + REVOCATION_TIME + field, value.data(), value.size());
                                       }),
                                       .dbt = tsa};
  };
  // In the wrapping case the directory's size is 0 - tableOffset + 0x10, so offset plus size comes
  // to 0x10 in 32 bits and looks well inside the file. The sum has to be made wider, or the size
  // compared with what is left after the offset.
  const std::vector<HostileCase> cases = {
      {"the fixture as signed", "signed/leaf-sha256.efi", none, {.db = root}, EFI_SUCCESS},
      {"a certificate table whose size wraps a 32-bit sum",
       "signed/leaf-sha256.efi",
       [](Bytes& image, Layout at) { PutU32(image, at.securityDirectory + 4, 0u - at.tableOffset + 0x10); },
       {.db = root},
       EFI_ACCESS_DENIED},
      {"dwLength 0", "signed/leaf-sha256.efi", dwLength(0), {.db = root}, EFI_ACCESS_DENIED},
      {"dwLength 7", "signed/leaf-sha256.efi", dwLength(7), {.db = root}, EFI_ACCESS_DENIED},
      {"dwLength 8", "signed/leaf-sha256.efi", dwLength(8), {.db = root}, EFI_ACCESS_DENIED},
      {"dwLength past the table", "signed/leaf-sha256.efi", dwLength(0x968 + 8), {.db = root}, EFI_ACCESS_DENIED},
      {"dwLength 0xFFFFFFFF", "signed/leaf-sha256.efi", dwLength(0xFFFFFFFF), {.db = root}, EFI_ACCESS_DENIED},
      {"the security directory pointing into a section",
       "signed/leaf-sha256.efi",
       [](Bytes& image, Layout at) { PutU32(image, at.securityDirectory, 0x400); },
       {.db = root},
       EFI_ACCESS_DENIED},
      {"the security directory past the end of the file",
       "signed/leaf-sha256.efi",
       [](Bytes& image, Layout at) { PutU32(image, at.securityDirectory, static_cast<uint32_t>(image.size()) + 8); },
       {.db = root},
       EFI_ACCESS_DENIED},
      {"the security directory ending one byte past the file",
       "signed/leaf-sha256.efi",
       [](Bytes& image, Layout at) {
         // The fixture's table ends where the file does, so a single extra byte is enough to
         // overrun it.
         PutU32(image, at.securityDirectory + 4, GetU32(image, at.securityDirectory + 4) + 1);
       },
       {.db = root},
       EFI_ACCESS_DENIED},
      {"NumberOfSections 0xFFFF",
       "signed/leaf-sha256.efi",
       [](Bytes& image, Layout at) { PutU16(image, at.pe + 6, 0xFFFF); },
       {.db = root},
       EFI_ACCESS_DENIED},
      {"NumberOfSections 0xFFFF in an unsigned image whose digest is in db",
       "images/tiny-x64.efi",
       [](Bytes& image, Layout at) { PutU16(image, at.pe + 6, 0xFFFF); },
       {.db = catalogue::DigestList(EFI_CERT_SHA384_GUID, catalogue::SignedDigestOf("leaf-sha384.efi"))},
       EFI_ACCESS_DENIED},
      {"SizeOfOptionalHeader past the file",
       "signed/leaf-sha256.efi",
       [](Bytes& image, Layout at) { PutU16(image, at.pe + 20, 0xFFFF); },
       {.db = root},
       EFI_ACCESS_DENIED},
      {"a PKCS#7 blob nested 10,000 deep",
       "signed/leaf-sha256.efi",
       [](Bytes& image, Layout at) {
         const Bytes blob = NestedSequence(10000);
         // The blob is 39,833 bytes: the 2-byte NULL, 63 headers of 2 bytes, 43 of 3 and 9,894 of
         // 4. With the 8-byte entry header dwLength is 39,841.
         const uint32_t length = static_cast<uint32_t>(8 + blob.size());
         // Cuts off the old certificate table; the new one starts at the same offset, so the
         // directory's offset field stays valid.
         image.resize(at.tableOffset);
         // After the length come revision 0x0200 and type 0x0002, PKCS#7 signed data, both low
         // byte first.
         const Bytes header = {static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 24),
                               0x00,
                               0x02,
                               0x02,
                               0x00};
         image.insert(image.end(), header.begin(), header.end());
         image.insert(image.end(), blob.begin(), blob.end());
         // Entries are aligned to 8 bytes. The padding is counted in the directory's size below
         // but not in dwLength, which keeps the table well formed around the blob, so that the
         // nesting is what gets tested.
         image.resize((image.size() + 7) & ~size_t{7}, 0);
         PutU32(image, at.securityDirectory + 4, static_cast<uint32_t>(image.size() - at.tableOffset));
       },
       {.db = root},
       EFI_ACCESS_DENIED},
      // A list that is not well formed ends the walk of "db": what lies behind it is never seen,
      // what lies ahead of it still counts. In "dbx" it makes the whole database unreadable,
      // which forbids everything: the revocations behind it would be lost.
      {"a SignatureSize 0 list ahead of the trusted root",
       "signed/leaf-sha256.efi",
       none,
       {.db = Concat(ListWithSizes(44, 0, 0), root)},
       EFI_ACCESS_DENIED},
      {"an entryless list of SignatureSize 8 ahead of the trusted root",
       "signed/leaf-sha256.efi",
       none,
       {.db = Concat(ListWithSizes(28, 0, 8, 0), root)},
       EFI_ACCESS_DENIED},
      {"a SignatureSize 0 list behind the trusted root",
       "signed/leaf-sha256.efi",
       none,
       {.db = Concat(root, ListWithSizes(44, 0, 0))},
       EFI_SUCCESS},
      {"a SignatureListSize past the database",
       "signed/leaf-sha256.efi",
       none,
       {.db = Concat(ListWithSizes(0xFFFFFFFF, 0, 16), root)},
       EFI_ACCESS_DENIED},
      {"a SignatureHeaderSize whose sum with the header wraps",
       "signed/leaf-sha256.efi",
       none,
       {.db = Concat(ListWithSizes(44, 0xFFFFFFF0, 16), root)},
       EFI_ACCESS_DENIED},
      {"a SignatureSize larger than its list: no entries, passed over",
       "signed/leaf-sha256.efi",
       none,
       {.db = Concat(ListWithSizes(44, 0, 0xFFFFFFFF), root)},
       EFI_SUCCESS},
      {"a SignatureSize 0 list in dbx ahead of the signer's certificate",
       "signed/leaf-sha256.efi",
       none,
       {.db = root, .dbx = Concat(ListWithSizes(44, 0, 0), Certificate("leaf.der"))},
       EFI_ACCESS_DENIED},
      {"a SignatureListSize past dbx behind a certificate of another signer",
       "signed/leaf-sha256.efi",
       none,
       {.db = root, .dbx = Concat(Certificate("other.der"), ListWithSizes(0xFFFFFFFF, 0, 16))},
       EFI_ACCESS_DENIED},
      {"a dbx ending in bytes too few for a list header",
       "signed/leaf-sha256.efi",
       none,
       {.db = root, .dbx = Concat(Certificate("other.der"), Bytes(27, 0))},
       EFI_ACCESS_DENIED},
      {"a malformed dbx and an unsigned image whose digest is in db",
       "images/tiny-x64.efi",
       none,
       {.db = catalogue::DigestList(EFI_CERT_SHA384_GUID, catalogue::SignedDigestOf("leaf-sha384.efi")),
        .dbx = ListWithSizes(44, 0, 0)},
       EFI_ACCESS_DENIED},
      {"the same image under a well-formed dbx",
       "images/tiny-x64.efi",
       none,
       {.db = catalogue::DigestList(EFI_CERT_SHA384_GUID, catalogue::SignedDigestOf("leaf-sha384.efi")),
        .dbx = Certificate("other.der")},
       EFI_SUCCESS},
      // A revocation time that cannot be converted revokes, whatever the timestamp says; the
      // well-formed one lies after the timestamp.
      {"a revocation time after the timestamp",
       "signed/leaf-timestamped.efi",
       none,
       {.db = root, .dbx = leafRevokedLater, .dbt = tsa},
       EFI_SUCCESS},
      {"a revocation time with Month 0", "signed/leaf-timestamped.efi", none, time(2, {0}), EFI_ACCESS_DENIED},
      {"a revocation time with Month 13", "signed/leaf-timestamped.efi", none, time(2, {13}), EFI_ACCESS_DENIED},
      {"a revocation time with Day 0", "signed/leaf-timestamped.efi", none, time(3, {0}), EFI_ACCESS_DENIED},
      {"a revocation time with Day 32", "signed/leaf-timestamped.efi", none, time(3, {32}), EFI_ACCESS_DENIED},
      {"a revocation time with Hour 24", "signed/leaf-timestamped.efi", none, time(4, {24}), EFI_ACCESS_DENIED},
      {"a revocation time with Minute 60", "signed/leaf-timestamped.efi", none, time(5, {60}), EFI_ACCESS_DENIED},
      {"a revocation time with Second 61", "signed/leaf-timestamped.efi", none, time(6, {61}), EFI_ACCESS_DENIED},
      {"a revocation time in 1969", "signed/leaf-timestamped.efi", none, time(0, {0xB1, 0x07}), EFI_ACCESS_DENIED},
      {"a revocation time in the year 65535", "signed/leaf-timestamped.efi", none, time(0, {0xFF, 0xFF}), EFI_SUCCESS},
  };
  for (const HostileCase& c : cases) {
    Bytes image = ReadFixture(c.base);
    // A fixture that cannot be opened reads as empty, and Layout would then read past its end.
    ASSERT_FALSE(image.empty()) << c.base;
    c.edit(image, Layout(image));
    Firmware firmware;
    const catalogue::Verdicts verdicts =
        catalogue::RunVerificationBoot(firmware, c.boot, {{.path = paths::UsbDiskFile(), .bytes = image}});
    // One request gives one verdict, so the lists match only if the request was made and judged as
    // expected.
    EXPECT_EQ(verdicts, catalogue::Verdicts{c.verdict}) << c.what;
    EXPECT_TRUE(firmware.Misuse().empty()) << c.what;
    // Holds for refused and allowed images alike. An empty string means the table is well formed
    // or was never installed, so this does not prove that a refusal was recorded.
    EXPECT_EQ(catalogue::ExecutionInfoFault(firmware), "") << c.what;
  }
}

}  // namespace
}  // namespace imagegate::testing
