// SPDX-License-Identifier: MIT
// `imagegate verify --explain`: on the verification scenarios, each signature's facts as the
// driver asked for them (the dbx entry that forbade it, the timestamp against a revocation time,
// the db entry that verified it, or the missing db trust), the image digests and where they are
// listed, and the text form. The suite's name puts it in the run against imagegate.efi too.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../tool_test_support.hpp"
#include "tool/commands/verify_command.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::json;

struct ExplainRun {
  int status = 0;
  std::string out;
  json image;  // the one image's record, with --json
};

ExplainRun Explain(const std::string& image, std::vector<std::string> db, std::vector<std::string> dbx,
            std::vector<std::string> dbt, bool jsonOutput = true) {
  VerifyOptions options;
  options.paths = {FixturePath(image)};
  options.db = std::move(db);
  options.dbx = std::move(dbx);
  options.dbt = std::move(dbt);
  options.explain = true;
  options.json = jsonOutput;
  const VerifyRun verify = RunVerifyHere(options);
  ExplainRun run;
  run.status = verify.status;
  run.out = verify.out;
  EXPECT_TRUE(verify.err.empty()) << verify.err;
  if (jsonOutput && !run.out.empty()) {
    const json document = json::parse(run.out);
    EXPECT_EQ(document["images"].size(), 1u);
    run.image = document["images"][0];
  }
  return run;
}

const std::string ROOT_SUBJECT = "CN=imagegate Test Root CA";
const std::string LEAF_SUBJECT = "CN=imagegate Test Code Signing";
const std::string SIG_FAILED_TEXT = "Image is unsigned or Certificate is invalid!";
const std::string SIG_NOT_FOUND_TEXT = "Image Certificate not found in Authorized database(db)!";

class VerifyCommandScenarioExplain : public ScratchFiles {};

TEST_F(VerifyCommandScenarioExplain, NamesWhatDecidedEachSignatureOfTheScenarios) {
  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> db, dbx, dbt;
    bool allowed;
    bool forbidden;
    std::string rule;
    std::string dbxType;     // of the one matching dbx entry, or "" for none
    std::string dbxVerdict;  // its verdict
    bool timestamped;        // the match shows the timestamp time
  };
  const std::string root = FixturePath("pki/root.der");
  const std::string tsa = FixturePath("pki/tsa.der");
  const Case cases[] = {
      {"root in db", "signed/leaf-sha256.efi", {root}, {}, {}, true, false, "verified by a db entry", "", "", false},
      {"signer in dbx", "signed/leaf-sha256.efi", {root}, {FixturePath("pki/leaf.der")}, {}, false, true,
       SIG_FAILED_TEXT, "EFI_CERT_X509_GUID", "forbidden", false},
      {"signer revoked after the timestamp", "signed/leaf-timestamped.efi", {root},
       {FixturePath("pki/leaf-revoked-after-timestamp.esl")}, {tsa}, true, false, "verified by a db entry",
       "EFI_CERT_X509_SHA256_GUID", "not revoked: the timestamp is before the revocation", true},
      {"signer revoked before the timestamp", "signed/leaf-timestamped.efi", {root},
       {FixturePath("pki/leaf-revoked-before-timestamp.esl")}, {tsa}, false, true, SIG_FAILED_TEXT,
       "EFI_CERT_X509_SHA256_GUID", "revoked: the timestamp is not before the revocation", true},
      {"revoked after the timestamp, no dbt", "signed/leaf-timestamped.efi", {root},
       {FixturePath("pki/leaf-revoked-after-timestamp.esl")}, {}, false, true, SIG_FAILED_TEXT,
       "EFI_CERT_X509_SHA256_GUID", "revoked: no timestamp on the signature is trusted by dbt", false},
      {"another signer, root in db", "signed/other-sha256.efi", {root}, {}, {}, false, false, SIG_NOT_FOUND_TEXT, "",
       "", false},
  };
  for (const Case& c : cases) {
    const ExplainRun run = Explain(c.image, c.db, c.dbx, c.dbt);
    EXPECT_EQ(run.status, c.allowed ? 0 : 1) << c.what;
    ASSERT_EQ(run.image["signatures"].size(), 1u) << c.what;
    const json& signature = run.image["signatures"][0];
    EXPECT_EQ(signature["certificate_entry_offset"], 0x800) << c.what;
    EXPECT_EQ(signature["digest_algorithm"], "SHA-256") << c.what;
    EXPECT_EQ(signature["forbidden"], c.forbidden) << c.what;
    EXPECT_EQ(signature["rule"], c.rule) << c.what;
    if (c.dbxType.empty()) {
      EXPECT_TRUE(signature["dbx_matches"].empty()) << c.what;
    } else {
      ASSERT_EQ(signature["dbx_matches"].size(), 1u) << c.what;
      const json& match = signature["dbx_matches"][0];
      EXPECT_EQ(match["list_type"], c.dbxType) << c.what;
      EXPECT_EQ(match["offset"], 0x1C) << c.what << ": the first entry of the one list";
      EXPECT_EQ(match["verdict"], c.dbxVerdict) << c.what;
      if (c.dbxType == "EFI_CERT_X509_GUID") {
        EXPECT_EQ(match["subject"], LEAF_SUBJECT) << c.what;
      }
      if (c.dbxType == "EFI_CERT_X509_SHA256_GUID") {
        EXPECT_TRUE(match["revocation_time"].is_string()) << c.what;
        EXPECT_EQ(match["timestamp_time"].is_string(), c.timestamped) << c.what;
      }
    }
    const json& verifying = signature["verifying_db_entry"];
    if (c.rule == "verified by a db entry") {
      ASSERT_TRUE(verifying.is_object()) << c.what;
      EXPECT_EQ(verifying["list_type"], "EFI_CERT_X509_GUID") << c.what;
      EXPECT_EQ(verifying["subject"], ROOT_SUBJECT) << c.what;
      EXPECT_EQ(verifying["offset"], run.image["verifying_db_entry"]["offset"]) << c.what << ": the published entry";
    } else {
      EXPECT_TRUE(verifying.is_null()) << c.what;
    }
  }
}

TEST_F(VerifyCommandScenarioExplain, TellsTheSignaturesApartAndGivesEachSignersChain) {
  const ExplainRun run = Explain("signed/other-then-leaf.efi", {FixturePath("pki/root.der")}, {}, {});
  EXPECT_EQ(run.status, 0);
  const json& signatures = run.image["signatures"];
  ASSERT_EQ(signatures.size(), 2u);
  EXPECT_EQ(signatures[0]["rule"], SIG_NOT_FOUND_TEXT);
  EXPECT_EQ(signatures[0]["signer_chain"][0]["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/other.der")));
  EXPECT_EQ(signatures[1]["rule"], "verified by a db entry");
  EXPECT_GT(signatures[1]["certificate_entry_offset"].get<uint64_t>(),
            signatures[0]["certificate_entry_offset"].get<uint64_t>());
  const json& chain = signatures[1]["signer_chain"];
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]["subject"], LEAF_SUBJECT);
  EXPECT_EQ(chain[0]["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/leaf.der")));
  EXPECT_EQ(chain[1]["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/inter.der")));
  EXPECT_EQ(chain[1]["issuer"], ROOT_SUBJECT);
}

// Both signers are trusted, each by its own db entry: the first signature decides, and db is not
// asked for the second, so the record keeps the entry that verified the first.
TEST_F(VerifyCommandScenarioExplain, OnceASignatureIsVerifiedDbIsNotAskedForTheOthers) {
  const ExplainRun run =
      Explain("signed/other-then-leaf.efi", {FixturePath("pki/other.der"), FixturePath("pki/root.der")}, {}, {});
  EXPECT_EQ(run.status, 0);
  const std::string otherSubject = "CN=imagegate Unrelated Signer";
  EXPECT_EQ(run.image["verifying_db_entry"]["offset"], 0x1C) << "the entry of the first list, other.der's";
  EXPECT_EQ(run.image["verifying_db_entry"]["subject"], otherSubject);
  const json& signatures = run.image["signatures"];
  ASSERT_EQ(signatures.size(), 2u);
  EXPECT_EQ(signatures[0]["outcome"], "verified");
  EXPECT_EQ(signatures[0]["verifying_db_entry"]["subject"], otherSubject);
  EXPECT_EQ(signatures[1]["outcome"], "db_not_asked");
  EXPECT_EQ(signatures[1]["rule"],
            "not forbidden; db was not asked (an earlier signature was verified, or db has no certificate)");
  EXPECT_TRUE(signatures[1]["verifying_db_entry"].is_null());
}

TEST_F(VerifyCommandScenarioExplain, ListsEverySignerOfASignatureAndTheCertificatesItCarries) {
  const std::string root = FixturePath("pki/root.der");
  const ExplainRun twoSigners = Explain("signed/leaf2-and-leaf.efi", {root}, {FixturePath("pki/leaf.der")}, {});
  EXPECT_EQ(twoSigners.status, 1);
  const json& signature = twoSigners.image["signatures"].at(0);
  const json& chains = signature["signer_chains"];
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0][0]["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/leaf2.der")));
  EXPECT_EQ(chains[1][0]["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/leaf.der")));
  EXPECT_EQ(chains[1][1]["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/inter.der")));
  EXPECT_EQ(signature["signer_chain"], chains[0]);
  EXPECT_TRUE(signature["carried_certificates"].empty());
  ASSERT_EQ(signature["dbx_matches"].size(), 1u);
  EXPECT_EQ(signature["dbx_matches"][0]["names"]["signer_index"], 1);
  EXPECT_EQ(signature["dbx_matches"][0]["names"]["subject"], LEAF_SUBJECT);

  const ExplainRun text = Explain("signed/leaf2-and-leaf.efi", {root}, {FixturePath("pki/leaf.der")}, {}, false);
  for (const std::string& line : {std::string("    signer 1: CN=imagegate Test Code Signing 2 ("),
                                   "    signer 2: " + LEAF_SUBJECT + " ("}) {
    EXPECT_NE(text.out.find("\n" + line), std::string::npos) << line << "\n" << text.out;
  }
  EXPECT_LT(text.out.find("signer 1: "), text.out.find("signer 2: "));

  const ExplainRun carried = Explain("signed/leaf-carries-other.efi", {root}, {FixturePath("pki/other.der")}, {});
  const json& carrying = carried.image["signatures"].at(0);
  ASSERT_EQ(carrying["carried_certificates"].size(), 1u);
  EXPECT_EQ(carrying["carried_certificates"][0]["sha256_fingerprint"], Sha256Hex(ReadFixture("pki/other.der")));
  EXPECT_EQ(carrying["signer_chains"].size(), 1u);
  ASSERT_EQ(carrying["dbx_matches"].size(), 1u);
  EXPECT_TRUE(carrying["dbx_matches"][0]["names"]["signer_index"].is_null());
  const ExplainRun carriedText = Explain("signed/leaf-carries-other.efi", {root}, {}, {}, false);
  EXPECT_NE(carriedText.out.find("\n    signer: " + LEAF_SUBJECT + " ("), std::string::npos) << carriedText.out;
  EXPECT_NE(carriedText.out.find("\n    also carries: CN=imagegate Unrelated Signer ("), std::string::npos)
      << carriedText.out;
}

TEST_F(VerifyCommandScenarioExplain, GivesTheImageDigestsAndWhereEachIsListed) {
  const std::string digest = FixtureDigestHex("images/tiny-x64.efi", "sha256");
  const ExplainRun unsigned_ = Explain("images/tiny-x64.efi", {"sha256:" + digest}, {"sha256:" + digest}, {});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_TRUE(unsigned_.image["signatures"].empty());
  bool found = false;
  for (const json& record : unsigned_.image["digests"]) {
    if (record["algorithm"] != "SHA-256") continue;
    found = true;
    EXPECT_EQ(record["digest"], digest);
    EXPECT_EQ(record["dbx"]["list_type"], "EFI_CERT_SHA256_GUID");
    EXPECT_EQ(record["db"]["list_type"], "EFI_CERT_SHA256_GUID");
  }
  EXPECT_TRUE(found) << unsigned_.out;

  // A signed image's digest in dbx: the digest decides before the signature is looked up.
  const std::string signedDigest = FixtureDigestHex("signed/leaf-sha256.efi", "sha256");
  const ExplainRun revoked = Explain("signed/leaf-sha256.efi", {FixturePath("pki/root.der")}, {"sha256:" + signedDigest}, {});
  EXPECT_EQ(revoked.status, 1);
  ASSERT_FALSE(revoked.image["digests"].empty());
  EXPECT_EQ(revoked.image["digests"][0]["digest"], signedDigest);
  EXPECT_TRUE(revoked.image["digests"][0]["dbx"].is_object());
  EXPECT_TRUE(revoked.image["digests"][0]["db"].is_null());
  EXPECT_EQ(revoked.image["reason"], "Image Certificate is found in Forbidden database(dbx)!");
  ASSERT_EQ(revoked.image["signatures"].size(), 1u);
  EXPECT_FALSE(revoked.image["signatures"][0]["forbidden"]);
  EXPECT_TRUE(revoked.image["signatures"][0]["verifying_db_entry"].is_null());
}

TEST_F(VerifyCommandScenarioExplain, TheTextFormNamesTheEntriesAndWithoutTheFlagNothingIsAdded) {
  const ExplainRun text = Explain("signed/leaf-sha256.efi", {FixturePath("pki/root.der")}, {FixturePath("pki/leaf.der")}, {},
                           false);
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("  signature 1 (certificate-table entry at offset 0x800): digest SHA-256\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("    dbx: EFI_CERT_X509_GUID entry at offset 0x1C, " + LEAF_SUBJECT + ": forbidden\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("    verdict: " + SIG_FAILED_TEXT + "\n"), std::string::npos) << text.out;

  const ExplainRun trusted = Explain("signed/leaf-sha256.efi", {FixturePath("pki/root.der")}, {}, {}, false);
  EXPECT_NE(trusted.out.find("    db: verified by EFI_CERT_X509_GUID entry at offset 0x1C, " + ROOT_SUBJECT + "\n"),
            std::string::npos)
      << trusted.out;

  VerifyOptions plain;
  plain.paths = {FixturePath("signed/leaf-sha256.efi")};
  plain.db = {FixturePath("pki/root.der")};
  plain.json = true;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunVerify(plain, DriverUnderTest(), out, err), 0);
  const json image = json::parse(out.str())["images"][0];
  EXPECT_FALSE(image.contains("signatures"));
  EXPECT_FALSE(image.contains("digests"));
}

}  // namespace
}  // namespace imagegate::testing
