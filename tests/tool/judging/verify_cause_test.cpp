// SPDX-License-Identifier: MIT
// What `imagegate verify` says caused a refusal, in its own words beside the firmware's: the
// fault the driver met in the headers or the certificate table, the dbx entry that revoked a
// signer, the digest listed in dbx, the signer no db entry verifies; audit mode without a false
// "not found"; the machine type and what an x86-64 firmware does with it. The suite's name puts
// it in the run against imagegate.efi too.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/include/bytes.hpp"
#include "driver/include/pe_image.hpp"
#include "platform/inputs/hex_text.hpp"
#include "../tool_test_support.hpp"
#include "tool/commands/verify_command.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::json;

const std::string LEAF_SUBJECT = "CN=imagegate Test Code Signing";

uint32_t Get32(const Bytes& bytes, size_t at) { return ReadU32(bytes.data() + at); }
void Put32(Bytes& bytes, size_t at, uint32_t value) { __builtin_memcpy(bytes.data() + at, &value, sizeof value); }

// The file offset of the PE32+ certificate-table directory entry.
size_t CertificateEntry(const Bytes& image) { return Get32(image, DOS_LFANEW) + PE32_PLUS_CERTIFICATE_ENTRY; }

struct CauseRun {
  int status = 0;
  json image;
  std::string text;
};

CauseRun Judge(const std::string& path, VerifyOptions options) {
  options.paths = {path};
  // Without a database the command says on standard error what it judges under; nothing else.
  const std::string note = options.db.empty() && options.efivars.empty()
                               ? "imagegate verify: no --db or --efivars: judging under an empty \"db\", where no "
                                 "signature verifies\n"
                               : "";
  CauseRun run;
  for (const bool jsonOutput : {true, false}) {
    options.json = jsonOutput;
    const VerifyRun verify = RunVerifyHere(options);
    run.status = verify.status;
    EXPECT_EQ(verify.err, note) << path;
    if (jsonOutput) {
      run.image = json::parse(verify.out)["images"].at(0);
    } else {
      run.text = verify.out.substr(0, verify.out.find('\n'));
    }
  }
  return run;
}

VerifyOptions RootInDb() {
  VerifyOptions options;
  options.db = {FixturePath("pki/root.der")};
  return options;
}

class VerifyCommandScenarioCause : public ScratchFiles {};

TEST_F(VerifyCommandScenarioCause, NamesWhatTheDriverMetInTheFile) {
  const Bytes leaf = ReadFixture("signed/leaf-sha256.efi");
  struct Case {
    const char* what;
    std::function<Bytes()> image;
    std::string cause;
  };
  // The unsigned fixture with bytes put at an offset from its PE header.
  const auto tinyWith = [](uint32_t field, Bytes bytes) {
    return [=] {
      Bytes image = ReadFixture("images/tiny-x64.efi");
      std::copy(bytes.begin(), bytes.end(), image.begin() + Get32(image, DOS_LFANEW) + field);
      return image;
    };
  };
  const Case cases[] = {
      {"an empty file", [] { return Bytes{}; }, "no PE or TE header the driver can read"},
      {"text", [] { return Bytes{'h', 'e', 'l', 'l', 'o'}; }, "no PE or TE header the driver can read"},
      // Headers the reader cannot parse at all are no image, not headers that disagree.
      {"an unknown optional-header magic", tinyWith(PE_MAGIC, {0x07, 0x01}), "no PE or TE header the driver can read"},
      {"no PE signature where e_lfanew points", tinyWith(1, {'X'}), "no PE or TE header the driver can read"},
      {"cut after its headers",
       [&] { return Bytes(leaf.begin(), leaf.begin() + 1024); },
       "the certificate table runs past the end of the file"},
      {"a certificate table longer than the file",
       [&] {
         Bytes image = leaf;
         Put32(image, CertificateEntry(image) + 4, Get32(image, CertificateEntry(image) + 4) + 8);
         return image;
       },
       "the certificate table runs past the end of the file"},
      {"eight bytes after the last signature",
       [&] {
         Bytes image = leaf;
         const uint32_t tableEnd = Get32(image, CertificateEntry(image)) + Get32(image, CertificateEntry(image) + 4);
         EXPECT_EQ(tableEnd, image.size()) << "the fixture's table ends the file";
         image.resize(image.size() + 8);
         Put32(image, CertificateEntry(image) + 4, Get32(image, CertificateEntry(image) + 4) + 8);
         return image;
       },
       "bytes after the last signature, from " + HexText(leaf.size()) + " to the end of the certificate table"},
      {"an entry longer than the table",
       [&] {
         Bytes image = leaf;
         const uint32_t table = Get32(image, CertificateEntry(image));
         Put32(image, table, Get32(image, CertificateEntry(image) + 4) + 8);
         return image;
       },
       "the certificate-table entry at " + HexText(Get32(leaf, CertificateEntry(leaf))) +
           " runs past the end of the table"},
      {"an entry shorter than its header",
       [&] {
         Bytes image = leaf;
         Put32(image, Get32(image, CertificateEntry(image)), 8);
         return image;
       },
       "the certificate-table entry at " + HexText(Get32(leaf, CertificateEntry(leaf))) +
           " is shorter than its header"},
      {"a last entry whose padding passes the table's end",
       [&] {
         Bytes image = leaf;
         const uint32_t table = Get32(image, CertificateEntry(image));
         Put32(image, CertificateEntry(image) + 4, Get32(image, CertificateEntry(image) + 4) - 4);
         Put32(image, table, Get32(image, table) - 4);
         return image;
       },
       "the certificate-table entry at " + HexText(Get32(leaf, CertificateEntry(leaf))) +
           ", padded to 8 bytes, runs past the end of the table"},
      {"a machine type the driver does not read", tinyWith(PE_MACHINE, {0xC4, 0x01}),
       "the driver reads no image of machine type arm (0x1C4)"},
      {"a TE image", [] { return ReadFixture("te/no-debug-x64.te"); }, "a TE image: the driver verifies PE images only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CauseRun run = Judge(WriteScratchFile("image.efi", c.image()), RootInDb());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.image["cause"], c.cause);
    EXPECT_EQ(run.image["reason"], "Image is unsigned or Certificate is invalid!");
    EXPECT_NE(run.text.find(": refused (Access Denied): " + c.cause + " (\"Image is unsigned or Certificate is invalid!\")"),
              std::string::npos)
        << run.text;
  }
}

TEST_F(VerifyCommandScenarioCause, NamesTheDatabaseEntryOrTheMissingOne) {
  struct Case {
    const char* what;
    const char* image;
    std::vector<std::string> db, dbx;
    std::string cause;
  };
  const std::string codeviewDigest = FixtureDigestHex("images/codeview-x64.efi", "sha256");
  const Case cases[] = {
      {"a signer revoked by its certificate", "signed/leaf-sha256.efi", {FixturePath("pki/root.der")},
       {FixturePath("pki/leaf.der")},
       "signer " + LEAF_SUBJECT + " is revoked by the dbx entry at 0x1C (" + LEAF_SUBJECT + ")"},
      {"the second of two signers revoked by its TBS hash", "signed/leaf-and-leaf2.efi", {FixturePath("pki/root.der")},
       {FixturePath("pki/leaf2-tbs-sha256.esl")},
       "signer CN=imagegate Test Code Signing 2 is revoked by the dbx entry at 0x1C: the entry has no revocation time"},
      {"the second of two signers revoked by its certificate", "signed/leaf2-and-leaf.efi",
       {FixturePath("pki/root.der")}, {FixturePath("pki/leaf.der")},
       "signer " + LEAF_SUBJECT + " is revoked by the dbx entry at 0x1C (" + LEAF_SUBJECT + ")"},
      {"a carried certificate outside the chain", "signed/leaf-carries-other.efi", {FixturePath("pki/root.der")},
       {FixturePath("pki/other.der")},
       "certificate CN=imagegate Unrelated Signer, carried by the signature, is revoked by the dbx entry at 0x1C "
       "(CN=imagegate Unrelated Signer)"},
      {"a digest in dbx", "images/codeview-x64.efi", {"sha256:" + codeviewDigest}, {"sha256:" + codeviewDigest},
       "the image's SHA-256 digest is listed in dbx at 0x1C"},
      {"a signer no db entry verifies", "signed/other-sha256.efi", {FixturePath("pki/root.der")}, {},
       "no db entry verifies signer CN=imagegate Unrelated Signer; the image's digest is not in db"},
      {"no signature", "images/tiny-x64.efi", {FixturePath("pki/root.der")}, {},
       "no signature, and the image's digest is not in db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VerifyOptions options;
    options.db = c.db;
    options.dbx = c.dbx;
    const CauseRun run = Judge(FixturePath(c.image), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.image["cause"], c.cause);
    EXPECT_NE(run.text.find(c.cause + " (\"" + run.image["reason"].get<std::string>() + "\")"), std::string::npos)
        << run.text;
  }
}

// A revocation time of 1970-01-01 00:00:00 is no time at all: the entry revokes whatever the
// signature's timestamp, trusted by dbt, says.
TEST_F(VerifyCommandScenarioCause, ARevocationTimeOfTheEpochRevokesWithoutTheTimestamp) {
  Bytes list = ReadFixture("pki/leaf-tbs-sha256.esl");
  const Bytes epoch = {0xB2, 0x07, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // EFI_TIME, Year 1970
  std::copy(epoch.begin(), epoch.end(), list.end() - static_cast<std::ptrdiff_t>(epoch.size()));
  VerifyOptions options = RootInDb();
  options.dbx = {WriteScratchFile("epoch.esl", list)};
  options.dbt = {FixturePath("pki/tsa.der")};
  const CauseRun run = Judge(FixturePath("signed/leaf-timestamped.efi"), options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.image["cause"],
            "signer " + LEAF_SUBJECT + " is revoked by the dbx entry at 0x1C: the entry has no revocation time");
}

TEST_F(VerifyCommandScenarioCause, AuditModeSaysWhatEnforcingWouldDo) {
  VerifyOptions options = RootInDb();
  options.audit = true;
  CauseRun run = Judge(FixturePath("signed/leaf-sha256.efi"), options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.image["reason"], "audit mode lets every image run; a signature is verified by a db certificate");
  EXPECT_TRUE(run.image["cause"].is_null());
  EXPECT_EQ(run.text.find("not found"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("(db entry at offset 0x1C"), std::string::npos) << run.text;

  run = Judge(FixturePath("signed/other-sha256.efi"), options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.image["reason"], "audit mode lets every image run; enforcing, the image is refused: no db entry "
                                 "verifies signer CN=imagegate Unrelated Signer; the image's digest is not in db");
}

TEST_F(VerifyCommandScenarioCause, ShowsTheMachineTypeAndWhatAnX64FirmwareDoesWithIt) {
  Bytes arm64 = ReadFixture("images/tiny-x64.efi");
  arm64[Get32(arm64, DOS_LFANEW) + PE_MACHINE] = 0x64;
  arm64[Get32(arm64, DOS_LFANEW) + PE_MACHINE + 1] = 0xAA;
  struct Case {
    std::string path;
    const char* machine;
    json note;
  };
  const Case cases[] = {
      {FixturePath("images/tiny-x64.efi"), "x64", nullptr},
      {FixturePath("images/tiny-ia32.efi"), "ia32",
       "an x86-64 firmware starts it only through a compatibility loader for IA32 images"},
      {WriteScratchFile("arm64.efi", arm64), "arm64", "an x86-64 firmware does not load it"},
  };
  VerifyOptions options;
  options.secureBoot = false;  // every image allowed unchecked: the note is all that tells
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    const CauseRun run = Judge(c.path, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.image["machine"], c.machine);
    EXPECT_EQ(run.image["x64_firmware"], c.note);
    const std::string allowed = c.note.is_null() ? ": allowed: " : ": allowed, but " + c.note.get<std::string>() + ": ";
    EXPECT_NE(run.text.find(allowed), std::string::npos) << run.text;
    EXPECT_NE(run.text.find(std::string("; ") + c.machine), std::string::npos) << run.text;
  }
}

}  // namespace
}  // namespace imagegate::testing
