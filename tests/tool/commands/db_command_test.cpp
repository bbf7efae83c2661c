// SPDX-License-Identifier: MIT
// `imagegate db`: the decoded lists of real databases in text and JSON, entries it cannot decode,
// and the exit status and silence on standard output when an input is refused.
#include "tool/commands/db_command.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/include/guids.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

using DbCommandFiles = ScratchFiles;

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

CommandRun Db(std::vector<std::string> files, bool json = false) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunDb({std::move(files), json}, out, err);
  return {status, out.str(), err.str()};
}

TEST(DbCommand, DecodesAnEfivarfsDbxWithItsDigestsAndRevokedCertificate) {
  const std::string dbx = FixturePath("efivars/machine/dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  // The leaf's TBS hash as efitools wrote it: after the 28-byte list header and the owner.
  const Bytes tbsList = ReadFixture("pki/leaf-tbs-sha256.esl");
  const std::string tbsHash = Hex(Bytes(tbsList.begin() + 44, tbsList.begin() + 76));
  const CommandRun run = Db({dbx});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            dbx + ": efivarfs variable (attributes 0x27), 2 lists, 216 bytes\n"
                  "  list at 0x0: EFI_CERT_SHA256_GUID, 2 entries of 48 bytes, owner "
                  "605DAB50-E046-4300-ABB6-3DD810DD8B23\n"
                  "    0x1C sha256 a38f95af663bf1d136a2a92a88f8cebb5ce2ce3dde8607c1d967046bbd2d4696\n"
                  "    0x4C sha256 a27c2fc1f373b5a172bd0e815ca23da9b17abda12e9ad57b19e63cbe94f59926\n"
                  "  list at 0x7C: EFI_CERT_X509_SHA256_GUID, 1 entry of 64 bytes, owner "
                  "11111111-2222-3333-4444-555555555555\n"
                  "    0x98 certificate tbs sha256 " +
                tbsHash +
                "\n"
                "      revoked from 2027-01-01 00:00:00; signatures timestamped earlier by a dbt authority still "
                "count\n");
}

TEST(DbCommand, PrintsCertificatesAndRevocationTimesAsJson) {
  const std::string root = FixturePath("pki/root.der");
  const std::string chain = FixturePath("pki/leaf.crt");
  const CommandRun run = Db({root, chain, FixturePath("pki/inter-tbs-sha384.esl")}, true);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json document = nlohmann::json::parse(run.out);
  const nlohmann::json& files = document.at("files");
  ASSERT_EQ(files.size(), 3u);

  const nlohmann::json& rootFile = files[0];
  EXPECT_EQ(rootFile["path"], root);
  EXPECT_EQ(rootFile["format"], "X.509 certificate (DER)");
  ASSERT_EQ(rootFile["lists"].size(), 1u);
  const nlohmann::json& list = rootFile["lists"][0];
  EXPECT_EQ(list["type"], "EFI_CERT_X509_GUID");
  EXPECT_EQ(list["type_guid"], "A5C059A1-94E4-4AA7-87B5-AB155C2BF072");
  EXPECT_EQ(list["owner"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(list["entry_count"], 1);
  const nlohmann::json& certificate = list["entries"][0];
  EXPECT_EQ(certificate["kind"], "x509");
  EXPECT_EQ(certificate["offset"], 0x1C);
  EXPECT_EQ(certificate["subject"], "CN=imagegate Test Root CA");
  EXPECT_EQ(certificate["issuer"], "CN=imagegate Test Root CA");
  EXPECT_EQ(certificate["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/root.der")));

  const nlohmann::json& leaf = files[1]["lists"][0]["entries"][0];
  EXPECT_EQ(leaf["subject"], "CN=imagegate Test Code Signing");
  EXPECT_EQ(leaf["issuer"], "CN=imagegate Test Intermediate CA");
  EXPECT_EQ(leaf["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/leaf.der")));

  // efitools writes no revocation time without -t: all zero, which revokes whatever the timestamp.
  const nlohmann::json& inter = files[2]["lists"][0];
  EXPECT_EQ(inter["type"], "EFI_CERT_X509_SHA384_GUID");
  EXPECT_EQ(inter["entries"][0]["kind"], "tbs_hash");
  EXPECT_EQ(inter["entries"][0]["algorithm"], "sha384");
  EXPECT_EQ(inter["entries"][0]["hash"].get<std::string>().size(), 96u);
  EXPECT_EQ(inter["entries"][0]["revocation_time"], "0000-00-00 00:00:00");
  EXPECT_EQ(inter["entries"][0]["revoked_regardless_of_timestamp"], true);
}

TEST_F(DbCommandFiles, ShowsEntriesItCannotDecodeAndOwnersThatDiffer) {
  const EFI_GUID vendorType = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID otherOwner = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
  Bytes notCertificate = BuildSignatureListBytes(EFI_CERT_X509_GUID, {{0x30, 0x03, 0x02, 0x01, 0x05}}, 5);
  Bytes vendor = BuildSignatureListBytes(vendorType, {{0xAB, 0xCD}}, 2, otherOwner);
  Bytes mixed = BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {Bytes(32, 1), Bytes(32, 2)}, 32);
  std::memcpy(mixed.data() + 28 + 48, &otherOwner, sizeof otherOwner);  // the second entry's owner
  const std::string path = WriteScratchFile("odd.esl", Concatenated({notCertificate, vendor, mixed}));

  const CommandRun text = Db({path});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("list at 0x0: EFI_CERT_X509_GUID, 1 entry of 21 bytes"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("0x1C not a DER X.509 certificate: 3003020105\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("12345678-9ABC-DEF0-0102-030405060708, 1 entry of 18 bytes, owner AAAAAAAA-"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(" data abcd\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("EFI_CERT_SHA256_GUID, 2 entries of 48 bytes\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" owner AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE sha256 0202"), std::string::npos) << text.out;

  const nlohmann::json json = nlohmann::json::parse(Db({path}, true).out);
  const nlohmann::json& lists = json["files"][0]["lists"];
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0]["entries"][0]["error"], "not a DER X.509 certificate");
  EXPECT_EQ(lists[1]["type"], "12345678-9ABC-DEF0-0102-030405060708");
  EXPECT_EQ(lists[1]["entries"][0]["kind"], "other");
  EXPECT_EQ(lists[2]["owner"], "mixed");
  EXPECT_EQ(lists[2]["entries"][1]["owner"], "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
}

// A machine's variable may hold lists whose SignatureSize is not their type's: a larger entry is
// shown by its leading bytes, as "dbx" matches it, and a too small one as its own bytes alone.
TEST_F(DbCommandFiles, ShowsAMachinesEntriesOfAnotherSizeThanTheirTypesWithinTheirBytes) {
  const Bytes tbsList = ReadFixture("pki/leaf-tbs-sha256.esl");
  Bytes tbsEntry(tbsList.begin() + 44, tbsList.end());
  const std::string tbsHash = Hex(Bytes(tbsEntry.begin(), tbsEntry.begin() + 32));
  tbsEntry.resize(tbsEntry.size() + 8, 0xEE);
  const Bytes attributes = {0x27, 0, 0, 0};
  const std::string path = WriteScratchFile(
      "dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f",
      Concatenated({attributes, BuildSignatureListBytes(EFI_CERT_X509_SHA256_GUID, {tbsEntry}, 56),
                    BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {Bytes(28, 7)}, 28)}));
  const CommandRun run = Db({path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("EFI_CERT_X509_SHA256_GUID, 1 entry of 72 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("certificate tbs sha256 " + tbsHash + "\n      revoked from 2027-01-01 00:00:00"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("EFI_CERT_SHA256_GUID, 1 entry of 44 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" data " + Hex(Bytes(28, 7)) + "\n"), std::string::npos) << run.out;
}

TEST_F(DbCommandFiles, ExitsTwoWithTheReasonAndNothingOnStandardOutputForABadInput) {
  const Bytes tbs = ReadFixture("pki/leaf-tbs-sha256.esl");
  const std::string truncated = WriteScratchFile("truncated.esl", Bytes(tbs.begin(), tbs.end() - 1));
  const std::string empty = WriteScratchFile("empty.der", {});
  const std::string good = FixturePath("pki/root.der");
  struct Case {
    std::string bad;
    std::string reason;
  };
  const Case cases[] = {
      {truncated, "the signature list at offset 0x0 is 92 bytes long (SignatureListSize), but only 91 bytes remain"},
      {empty, "is empty (0 bytes)"},
      {FixturePath("pki/leaf.key"), "PEM block 1 is PRIVATE KEY, not a CERTIFICATE"},
      {"sha512:00", "a sha512 digest is 64 bytes (128 hex digits), this one has 2 hex digits"},
      {(ScratchDirectory() / "missing").string(), "No such file or directory"},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.bad + (json ? " --json" : ""));
      const CommandRun run = Db({good, c.bad}, json);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "imagegate db: " + c.bad + ": " + c.reason + "\n");
    }
  }
}

}  // namespace
}  // namespace imagegate::testing
