// SPDX-License-Identifier: MIT
// Signature-database inputs: each format told from its bytes (checked against what efitools
// writes for the same certificates), the refusals that name the file and the fault, and the
// Secure Boot variables of an efivarfs directory.
#include "platform/inputs/database_input.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/include/guids.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

const std::string MACHINE = "efivars/machine/";
const std::string SECURITY_DATABASE = "-d719b2cb-3d3a-4596-a3bc-dad00e67656f";

using DatabaseInputFiles = ScratchFiles;
using EfivarsDirectory = ScratchFiles;

Bytes Repeated(uint8_t byte, size_t count) { return Bytes(count, byte); }

void PutU32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }

TEST(DatabaseInput, DetectsEachFormatAndGivesTheListsEfitoolsWrites) {
  const Bytes rootList = ReadFixture("efivars/root.esl");  // cert-to-efi-sig-list, owner 11111111-...
  const Bytes digestList = ReadFixture("efivars/dbx-digests.esl");
  struct Case {
    std::string file;
    DatabaseInputFormat format;
    Bytes value;
    uint32_t attributes;
  };
  const Case cases[] = {
      {"pki/leaf-tbs-sha256.esl", DatabaseInputFormat::SignatureLists, ReadFixture("pki/leaf-tbs-sha256.esl"), 0},
      {"efivars/root.esl", DatabaseInputFormat::SignatureLists, rootList, 0},
      {"pki/root.der", DatabaseInputFormat::DerCertificate, rootList, 0},
      {"pki/root.crt", DatabaseInputFormat::PemCertificates, rootList, 0},
      {"efivars/dbx-update.auth", DatabaseInputFormat::Authenticated, digestList, 0},
      {MACHINE + "db" + SECURITY_DATABASE, DatabaseInputFormat::EfivarfsFile, rootList, 0x27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DatabaseInput input;
    std::string error;
    ASSERT_TRUE(ReadDatabaseInput(FixturePath(c.file), &input, &error)) << error;
    EXPECT_EQ(input.format, c.format);
    EXPECT_EQ(input.value, c.value);
    EXPECT_EQ(input.attributes, c.attributes);
  }

  // An efivarfs variable that holds no lists yet: an empty database, not a refusal.
  DatabaseInput input;
  std::string error;
  ASSERT_TRUE(ParseDatabaseInput("dbt", {0x27, 0, 0, 0}, &input, &error)) << error;
  EXPECT_EQ(input.format, DatabaseInputFormat::EfivarfsFile);
  EXPECT_TRUE(input.value.empty());
}

TEST(DatabaseInput, TurnsEveryPemBlockIntoItsOwnListInOrder) {
  const Bytes pem = Concatenated({ReadFixture("pki/leaf.crt"), {'s', 'e', 'e', ' ', 'a', 'l', 's', 'o', '\n'},
                                  ReadFixture("pki/inter.crt")});
  DatabaseInput input;
  std::string error;
  ASSERT_TRUE(ParseDatabaseInput("chain.pem", pem, &input, &error)) << error;
  EXPECT_EQ(input.format, DatabaseInputFormat::PemCertificates);
  EXPECT_EQ(input.value, Concatenated({BuildCertificateListBytes(ReadFixture("pki/leaf.der")),
                                       BuildCertificateListBytes(ReadFixture("pki/inter.der"))}));
}

TEST(DatabaseInput, ReadsDigestLiteralsOfEachLengthIntoOneEntryLists) {
  struct Case {
    std::string algorithm;
    const EFI_GUID* type;
    size_t size;
  };
  const Case cases[] = {{"sha256", &EFI_CERT_SHA256_GUID, 32},
                        {"sha384", &EFI_CERT_SHA384_GUID, 48},
                        {"sha512", &EFI_CERT_SHA512_GUID, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    Bytes digest;
    for (size_t index = 0; index < c.size; ++index) digest.push_back(static_cast<uint8_t>(0xA0 + index));
    std::string hex = Hex(digest);
    hex[0] = 'A';  // either case of hex digit
    DatabaseInput input;
    std::string error;
    ASSERT_TRUE(ReadDatabaseInput(c.algorithm + ":" + hex, &input, &error)) << error;
    EXPECT_EQ(input.format, DatabaseInputFormat::DigestLiteral);
    EXPECT_EQ(input.value, BuildSignatureListBytes(*c.type, {digest}, static_cast<uint32_t>(c.size)));
  }
}

TEST(DatabaseInput, RefusesMalformedBytesNamingTheFileAndTheFault) {
  const Bytes tbs = ReadFixture("pki/leaf-tbs-sha256.esl");  // one 92-byte list
  const Bytes auth = ReadFixture("efivars/dbx-update.auth");
  const Bytes efivar = ReadFixture(MACHINE + "dbx" + SECURITY_DATABASE);
  const Bytes der = ReadFixture("pki/root.der");
  const Bytes pem = ReadFixture("pki/root.crt");

  Bytes shortList = tbs;
  PutU32(shortList, 16, 20);  // SignatureListSize below the 28-byte header
  Bytes tinySignature = tbs;
  PutU32(tinySignature, 24, 8);
  Bytes wrongHashSize = BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {Repeated(1, 20)}, 20);
  const EFI_GUID vendorType = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  Bytes ragged = BuildSignatureListBytes(vendorType, {Repeated(1, 10), Repeated(2, 10)}, 10);
  PutU32(ragged, 16, static_cast<uint32_t>(ragged.size() - 4));
  ragged.resize(ragged.size() - 4);
  Bytes authLength = auth;
  PutU32(authLength, 16, static_cast<uint32_t>(auth.size()));  // dwLength past the end of the file
  Bytes authPkcs7 = auth;
  authPkcs7[40] = 0x04;  // an OCTET STRING where the SignedData SEQUENCE belongs
  Bytes pemBase64 = pem;
  pemBase64[40] = '*';
  Bytes teImage(64, 0);
  teImage[0] = 'V';
  teImage[1] = 'Z';

  struct Case {
    const char* name;
    Bytes bytes;
    const char* fault;
  };
  const Case cases[] = {
      {"empty.esl", {}, "is empty (0 bytes)"},
      {"truncated.esl", Bytes(tbs.begin(), tbs.begin() + 50),
       "the signature list at offset 0x0 is 92 bytes long (SignatureListSize), but only 50 bytes remain"},
      {"trailing.esl", Concatenated({tbs, {0, 0, 0}}), "3 bytes at offset 0x5C are too few for a signature list"},
      {"second-truncated.esl", Concatenated({tbs, Bytes(tbs.begin(), tbs.begin() + 40)}),
       "the signature list at offset 0x5C is 92 bytes long (SignatureListSize), but only 40 bytes remain"},
      {"short-list.esl", shortList, "has SignatureListSize 20, too small for its header"},
      {"tiny-signature.esl", tinySignature, "has SignatureSize 8, smaller than an owner GUID"},
      {"wrong-hash-size.esl", wrongHashSize, "has SignatureSize 36, but entries of its type are 48 bytes"},
      {"ragged.esl", ragged, "holds 48 bytes of entries, not a whole number of 26-byte entries"},
      {"length.auth", authLength, "as an EFI_VARIABLE_AUTHENTICATION_2 update: its WIN_CERTIFICATE_UEFI_GUID has dwLength"},
      {"pkcs7.auth", authPkcs7, "PKCS#7 bytes of its WIN_CERTIFICATE_UEFI_GUID are not a DER SEQUENCE"},
      {"lists.auth", Bytes(auth.begin(), auth.end() - 10),
       "as an EFI_VARIABLE_AUTHENTICATION_2 update: the signature list at offset 0x"},
      {"efivar", Bytes(efivar.begin(), efivar.end() - 1),
       "as an efivarfs variable: the signature list at offset 0x80 is 92 bytes long (SignatureListSize), but only 91"},
      {"cut.der", Bytes(der.begin(), der.begin() + 100), "is cut short: its DER SEQUENCE is"},
      {"padded.der", Concatenated({der, {0, 0}}), "holds an X.509 certificate of"},
      {"integer.der", {0x30, 0x03, 0x02, 0x01, 0x05}, "is one DER object, but not an X.509 certificate"},
      {"key.pem", ReadFixture("pki/leaf.key"), "PEM block 1 is PRIVATE KEY, not a CERTIFICATE"},
      {"base64.pem", pemBase64, "PEM block 1 cannot be decoded"},
      {"second.pem", Concatenated({pem, ReadFixture("pki/other.key")}), "PEM block 2 is PRIVATE KEY"},
      {"image.efi", ReadFixture("images/tiny-x64.efi"), "is an EFI (PE) image, not a signature database"},
      {"signed.efi", ReadFixture("signed/leaf-sha256.efi"), "is an EFI (PE) image, not a signature database"},
      {"te.efi", teImage, "is an EFI (TE) image, not a signature database"},
      {"card.rom", ReadFixture("roms/tiny.rom"), "is a PCI expansion ROM, not a signature database"},
      {"vz.txt", {'V', 'Z', ' ', 'i', 's', ' ', 'n', 'o', ' ', 'T', 'E', '\n', 0, 0, 0, 0},
       "is not signature lists, an EFI_VARIABLE_AUTHENTICATION_2 update"},
      {"notes.txt", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 0, 0, 0, 0},
       "is not signature lists, an EFI_VARIABLE_AUTHENTICATION_2 update, an efivarfs variable or an X.509 "
       "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseInput input;
    std::string error;
    EXPECT_FALSE(ParseDatabaseInput(c.name, c.bytes, &input, &error));
    EXPECT_EQ(error.rfind(std::string(c.name) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.fault), std::string::npos) << error;
  }
}

TEST_F(DatabaseInputFiles, RefusesArgumentsThatAreNoFileOrNoDigest) {
  const std::string directory = ScratchDirectory().string();
  struct Case {
    std::string argument;
    std::string fault;
  };
  const Case cases[] = {
      {directory + "/missing.esl", "No such file or directory"},
      {directory, "is a directory"},
      {"sha256:" + std::string(63, '0') + "g", "'g' at position 64 of the digest is not a hex digit"},
      {"sha256:", "a sha256 digest is 32 bytes (64 hex digits), this one has 0 hex digits"},
      {"sha384:" + std::string(64, 'a'), "a sha384 digest is 48 bytes (96 hex digits), this one has 64 hex digits"},
      {"sha512:" + std::string(130, 'a'), "a sha512 digest is 64 bytes (128 hex digits), this one has 130 hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    DatabaseInput input;
    std::string error;
    EXPECT_FALSE(ReadDatabaseInput(c.argument, &input, &error));
    EXPECT_EQ(error, c.argument + ": " + c.fault);
  }
}

TEST(DatabaseInput, ConcatenatesSeveralInputsInOrderAndStopsAtTheFirstBadOne) {
  const std::string digest = "sha256:" + std::string(64, '7');
  std::vector<uint8_t> value;
  std::string error;
  ASSERT_TRUE(ReadDatabaseInputs({FixturePath("pki/root.der"), digest, FixturePath("pki/leaf-tbs-sha256.esl")}, &value,
                                 &error))
      << error;
  EXPECT_EQ(value, Concatenated({ReadFixture("efivars/root.esl"),
                                 BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {Repeated(0x77, 32)}, 32),
                                 ReadFixture("pki/leaf-tbs-sha256.esl")}));

  const std::string bad = FixturePath("pki/leaf.key");
  EXPECT_FALSE(ReadDatabaseInputs({FixturePath("pki/root.der"), bad, digest}, &value, &error));
  EXPECT_EQ(error.rfind(bad + ": ", 0), 0u) << error;
}

TEST_F(EfivarsDirectory, ReadsTheSecureBootVariablesAndLeavesAbsentOnesAbsent) {
  EfivarsContents contents;
  std::string error;
  ASSERT_TRUE(ReadEfivarsDirectory(FixturePath("efivars/machine"), &contents, &error)) << error;
  ASSERT_TRUE(contents.db && contents.dbx && contents.dbt && contents.secureBoot);
  EXPECT_EQ(contents.db->attributes, 0x27u);
  EXPECT_EQ(contents.db->data, ReadFixture("efivars/root.esl"));
  EXPECT_EQ(contents.dbx->data,
            Concatenated({ReadFixture("efivars/dbx-digests.esl"), ReadFixture("pki/leaf-tbs-sha256.esl")}));
  EXPECT_EQ(contents.dbt->data, BuildCertificateListBytes(ReadFixture("pki/tsa.der")));
  EXPECT_EQ(contents.secureBoot->attributes, 6u);
  EXPECT_EQ(contents.secureBoot->data, Bytes{1});
  EXPECT_FALSE(contents.auditMode.has_value());
  EXPECT_FALSE(contents.secureBootSetup.has_value());
}

TEST_F(EfivarsDirectory, ReadsSecureBootSetupUnderItsVendorGuid) {
  const Bytes setup = {7, 0, 0, 0, 1, 1, 1, 1, 0, 4, 4};
  WriteScratchFile(EfivarsFileName("SecureBootSetup", SECURE_BOOT_SETUP_GUID), setup);
  WriteScratchFile("AuditMode-8be4df61-93ca-11d2-aa0d-00e098032b8c", {6, 0, 0, 0, 0});
  WriteScratchFile("SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", {6, 0, 0, 0, 1});
  EfivarsContents contents;
  std::string error;
  ASSERT_TRUE(ReadEfivarsDirectory(ScratchDirectory().string(), &contents, &error)) << error;
  EXPECT_EQ(EfivarsFileName("SecureBootSetup", SECURE_BOOT_SETUP_GUID),
            "SecureBootSetup-7b59104a-c00d-4158-87ff-f04d6396a915");
  ASSERT_TRUE(contents.secureBootSetup.has_value());
  EXPECT_EQ(contents.secureBootSetup->attributes, 7u);
  EXPECT_EQ(contents.secureBootSetup->data, (Bytes{1, 1, 1, 1, 0, 4, 4}));
  ASSERT_TRUE(contents.auditMode.has_value());
  EXPECT_EQ(contents.auditMode->data, Bytes{0});
  EXPECT_FALSE(contents.db.has_value());
}

TEST_F(EfivarsDirectory, RefusesAMissingDirectoryAShortFileAndAMalformedDatabase) {
  EfivarsContents contents;
  std::string error;
  const std::string missing = (ScratchDirectory() / "none").string();
  EXPECT_FALSE(ReadEfivarsDirectory(missing, &contents, &error));
  EXPECT_EQ(error.rfind(missing + ": ", 0), 0u) << error;

  const std::string shortFile = WriteScratchFile("SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", {6, 0});
  EXPECT_FALSE(ReadEfivarsDirectory(ScratchDirectory().string(), &contents, &error));
  EXPECT_EQ(error, shortFile + ": 2 bytes are too few for an efivarfs variable's 4 attribute bytes");
  WriteScratchFile("SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", {6, 0, 0, 0, 1});

  const Bytes tbs = ReadFixture("pki/leaf-tbs-sha256.esl");
  const std::string dbx =
      WriteScratchFile("dbx" + SECURITY_DATABASE, Concatenated({{0x27, 0, 0, 0}, Bytes(tbs.begin(), tbs.end() - 1)}));
  EXPECT_FALSE(ReadEfivarsDirectory(ScratchDirectory().string(), &contents, &error));
  EXPECT_EQ(error, dbx + ": the signature list at offset 0x4 is 92 bytes long (SignatureListSize), but only 91 bytes "
                         "remain");
}

}  // namespace
}  // namespace imagegate::testing
