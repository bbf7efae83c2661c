// SPDX-License-Identifier: MIT
// `imagegate verify`: the verdicts of the verification scenarios on the same fixtures, by file,
// by directory and through an efivarfs directory; origins, policies, the ask-user question and
// audit mode; the JSON document; and bad input, which ends with exit status 2 and nothing on
// standard output, or with a refusal of that one image.
#include "tool/commands/verify_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/include/guids.hpp"
#include "driver/include/uefi_types.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::json;

struct JsonRun : VerifyRun {
  json document;  // the parsed --json output, when there was one
};

JsonRun Verify(VerifyOptions options) {
  options.json = true;
  JsonRun run{RunVerifyHere(options), nullptr};
  if (!run.out.empty()) run.document = json::parse(run.out);
  return run;
}

VerifyOptions Images(std::vector<std::string> relative) {
  VerifyOptions options;
  for (const std::string& path : relative) options.paths.push_back(FixturePath(path));
  return options;
}

// The Authenticode digest that `imagegate digest` prints, as a literal the database options take.
std::string DigestLiteral(const std::string& image, const std::string& algorithm) {
  return algorithm + ":" + FixtureDigestHex(image, algorithm);
}

// A "dbx" entry revoking the signer's certificate by its TBS hash from 1 January of the year.
std::string RevokedSignerFile(UINT16 year) {
  const Bytes esl = ReadFixture("pki/leaf-tbs-sha256.esl");
  Bytes entry(esl.begin() + 44, esl.begin() + 76);
  EFI_TIME revocation{};
  revocation.Year = year;
  revocation.Month = 1;
  revocation.Day = 1;
  entry.resize(48);
  std::memcpy(entry.data() + 32, &revocation, sizeof revocation);
  return WriteScratchFile("revoked-" + std::to_string(year) + ".esl",
                          BuildSignatureListBytes(EFI_CERT_X509_SHA256_GUID, {entry}, 48));
}

const json& OnlyImage(const JsonRun& run) {
  static const json none;
  if (!run.document.is_object() || run.document["images"].size() != 1) {
    ADD_FAILURE() << "expected one image: " << run.out << run.err;
    return none;
  }
  return run.document["images"][0];
}

std::string FirstAction(const json& image) {
  return image["execution_info"].empty() ? "" : image["execution_info"][0]["action"].get<std::string>();
}

class VerifyCommandScenario : public ScratchFiles {};

TEST_F(VerifyCommandScenario, GivesTheVerdictsOfTheVerificationScenarios) {
  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> db, dbx, dbt;
    std::string status;
    std::string action;  // of the one recorded entry, or "" for none
  };
  const std::string root = FixturePath("pki/root.der");
  const std::string tsa = FixturePath("pki/tsa.der");
  const Case cases[] = {
      {"signed, root in db", "signed/leaf-sha256.efi", {root}, {}, {}, "EFI_SUCCESS", ""},
      {"signed, intermediate in db", "signed/leaf-sha384.efi", {FixturePath("pki/inter.der")}, {}, {}, "EFI_SUCCESS",
       ""},
      {"signed by another, root in db", "signed/other-sha256.efi", {root}, {}, {}, "EFI_ACCESS_DENIED",
       "EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND"},
      {"second signature verified", "signed/other-then-leaf.efi", {root}, {}, {}, "EFI_SUCCESS", ""},
      {"signer in dbx", "signed/leaf-sha256.efi", {root}, {FixturePath("pki/leaf.der")}, {}, "EFI_ACCESS_DENIED",
       "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED"},
      {"image digest in dbx", "signed/leaf-sha256.efi", {root}, {DigestLiteral("signed/leaf-sha256.efi", "sha256")}, {},
       "EFI_ACCESS_DENIED", "EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND"},
      {"unsigned", "images/tiny-x64.efi", {root}, {}, {}, "EFI_ACCESS_DENIED", "EFI_IMAGE_EXECUTION_AUTH_UNTESTED"},
      {"unsigned, SHA-384 digest in db", "images/tiny-x64.efi", {DigestLiteral("images/tiny-x64.efi", "sha384")}, {},
       {}, "EFI_SUCCESS", ""},
      {"unsigned, SHA-256 digest in db and dbx", "images/tiny-x64.efi",
       {DigestLiteral("images/tiny-x64.efi", "sha256")}, {DigestLiteral("images/tiny-x64.efi", "sha256")}, {},
       "EFI_ACCESS_DENIED", "EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND"},
      {"timestamped, signer revoked after the timestamp", "signed/leaf-timestamped.efi", {root},
       {RevokedSignerFile(2028)}, {tsa}, "EFI_SUCCESS", ""},
      {"timestamped, signer revoked before the timestamp", "signed/leaf-timestamped.efi", {root},
       {RevokedSignerFile(2026)}, {tsa}, "EFI_ACCESS_DENIED", "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED"},
      {"timestamped, no dbt", "signed/leaf-timestamped.efi", {root}, {RevokedSignerFile(2028)}, {},
       "EFI_ACCESS_DENIED", "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED"},
  };
  for (const Case& c : cases) {
    VerifyOptions options = Images({c.image});
    options.db = c.db;
    options.dbx = c.dbx;
    options.dbt = c.dbt;
    const JsonRun run = Verify(options);
    const json& image = OnlyImage(run);
    EXPECT_EQ(run.status, c.status == "EFI_SUCCESS" ? 0 : 1) << c.what;
    EXPECT_EQ(image["status"], c.status) << c.what;
    EXPECT_EQ(FirstAction(image), c.action) << c.what;
    EXPECT_EQ(image["execution_info"].size(), c.action.empty() ? 0u : 1u) << c.what;
  }
}

TEST_F(VerifyCommandScenario, ReportsTheReasonInTheDriversWordsAndTheVerifyingEntry) {
  VerifyOptions options = Images({"signed/other-sha256.efi", "images/tiny-x64.efi", "signed/leaf-sha256.efi"});
  // A digest list first, so that the root's entry lies after it.
  options.db = {"sha256:" + std::string(64, '7'), FixturePath("pki/root.der")};
  options.dbx = {FixturePath("pki/other.der")};
  const JsonRun run = Verify(options);
  ASSERT_EQ(run.status, 1) << run.err;
  const json& images = run.document["images"];
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0]["reason"], "Image is unsigned or Certificate is invalid!");
  EXPECT_EQ(FirstAction(images[0]), "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED") << "the signer is forbidden";
  EXPECT_EQ(images[1]["reason"], "Image is unsigned or Certificate is invalid!");
  EXPECT_EQ(images[2]["allowed"], true);
  const json& entry = images[2]["verifying_db_entry"];
  ASSERT_TRUE(entry.is_object());
  // 76 bytes of the digest list, then the certificate list's 28-byte header.
  EXPECT_EQ(entry["offset"], 76 + 28);
  EXPECT_EQ(entry["size"], 16 + ReadFixture("pki/root.der").size());
  EXPECT_EQ(entry["subject"], "CN=imagegate Test Root CA");
  EXPECT_EQ(images[2]["signers"], json::array({"CN=imagegate Test Code Signing"}));
  EXPECT_EQ(run.document["summary"], json({{"images", 3}, {"allowed", 1}, {"refused", 2}, {"not_run", 0}, {"unreadable", 0}}));

  options.db = {FixturePath("pki/root.der")};
  options.dbx = {FixturePath("pki/leaf.der")};
  options.paths = {FixturePath("signed/other-sha256.efi")};
  options.json = false;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunVerify(options, DriverUnderTest(), out, err), 1);
  EXPECT_EQ(out.str(), FixturePath("signed/other-sha256.efi") +
                           ": refused (Access Denied): no db entry verifies signer CN=imagegate Unrelated Signer; the "
                           "image's digest is not in db (\"Image Certificate not found in Authorized database(db)!\"); signer "
                           "CN=imagegate Unrelated Signer; x64\n1 image: 0 allowed, 1 refused\n");
}

TEST_F(VerifyCommandScenario, TheJsonDocumentCarriesEveryField) {
  VerifyOptions options = Images({"signed/other-sha256.efi", "signed/leaf-sha256.efi"});
  options.db = {FixturePath("pki/root.der")};
  options.origin = "removable";
  const JsonRun run = Verify(options);
  ASSERT_EQ(run.status, 1) << run.err;
  for (const json& image : run.document["images"]) {
    for (const char* field : {"path", "origin", "status", "status_text", "allowed", "reason", "execution_info",
                              "verifying_db_entry", "console"}) {
      EXPECT_TRUE(image.contains(field)) << field;
    }
    EXPECT_EQ(image["origin"], "removable");
  }
  const json& refused = run.document["images"][0];
  EXPECT_EQ(refused["status_text"], "Access Denied");
  EXPECT_TRUE(refused["verifying_db_entry"].is_null());
  ASSERT_EQ(refused["execution_info"].size(), 1u);
  const json& entry = refused["execution_info"][0];
  const std::string pathText =
      "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,GPT,13121110-1514-1716-1819-1A1B1C1D1E1F,0x800,0x32000)/"
      "\\EFI\\BOOT\\other-sha256.efi";
  EXPECT_EQ(entry["name"], pathText);
  EXPECT_EQ(entry["device_path"]["text"], pathText);
  const std::string hex = entry["device_path"]["hex"];
  EXPECT_EQ(hex.substr(hex.size() - 8), "7fff0400") << "the path ends with its end node";
  // The driver records the image's digest when it refuses it for want of a db match.
  EXPECT_EQ(entry["signature"]["type"], "EFI_CERT_SHA512_GUID");
  EXPECT_EQ(entry["signature"]["data"].get<std::string>().size(), 128u);
  EXPECT_TRUE(entry["signature"].contains("owner"));
  EXPECT_EQ(run.document["images"][1]["verifying_db_entry"]["offset"], 28);
  EXPECT_EQ(run.document["summary"]["refused"], 1);
  const std::string file = DriverUnderTest().file;
  EXPECT_EQ(run.document["driver"], file.empty() ? "built-in" : file);
}

TEST_F(VerifyCommandScenario, SearchesDirectoriesForImagesByTheirHeaders) {
  const std::filesystem::path top = ScratchDirectory() / "esp";
  std::filesystem::create_directories(top / "EFI" / "deep");
  std::filesystem::copy_file(FixturePath("signed/leaf-sha256.efi"), top / "EFI" / "deep" / "shim");
  std::filesystem::copy_file(FixturePath("images/tiny-x64.efi"), top / "kernel.img");
  std::filesystem::copy_file(FixturePath("te/no-debug-x64.te"), top / "EFI" / "te-image");
  std::filesystem::copy_file(FixturePath("pki/root.der"), top / "EFI" / "not-an-image.efi");
  const Bytes mzOnly = {'M', 'Z', 0, 0};
  WriteScratchFile("esp/EFI/mz-without-pe.efi", mzOnly);

  VerifyOptions options;
  options.paths = {top.string()};
  options.db = {FixturePath("pki/root.der")};
  const JsonRun run = Verify(options);
  ASSERT_EQ(run.status, 1) << run.err;
  std::vector<std::string> found;
  for (const json& image : run.document["images"]) {
    found.push_back(std::filesystem::path(image["path"].get<std::string>()).lexically_relative(top).string());
  }
  EXPECT_EQ(found, (std::vector<std::string>{"EFI/deep/shim", "EFI/te-image", "kernel.img"}));
  EXPECT_EQ(run.document["images"][0]["allowed"], true);
  EXPECT_EQ(run.document["images"][1]["allowed"], false) << "a TE image carries no signature";
  EXPECT_EQ(run.document["images"][2]["allowed"], false);
}

TEST_F(VerifyCommandScenario, ReadsTheMachinesVariablesFromAnEfivarsDirectory) {
  // db: the root; dbx: two image digests and the signer revoked from 2027-01-01; dbt: the TSA.
  VerifyOptions options = Images({"signed/leaf-sha256.efi", "signed/other-sha256.efi", "images/codeview-x64.efi",
                                  "images/tiny-x64.efi"});
  options.efivars = FixturePath("efivars/machine");
  JsonRun run = Verify(options);
  ASSERT_EQ(run.status, 1) << run.err;
  const json& images = run.document["images"];
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(FirstAction(images[0]), "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED") << "the signer is revoked";
  EXPECT_EQ(FirstAction(images[1]), "EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND");
  EXPECT_EQ(FirstAction(images[2]), "EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND") << "its digest is in dbx";
  EXPECT_EQ(images[2]["reason"], "Image Certificate is found in Forbidden database(dbx)!");
  EXPECT_EQ(FirstAction(images[3]), "EFI_IMAGE_EXECUTION_AUTH_UNTESTED");

  // Options add to the directory's databases and override its other values.
  options.paths = {FixturePath("images/tiny-x64.efi"), FixturePath("images/codeview-x64.efi")};
  options.db = {DigestLiteral("images/tiny-x64.efi", "sha256"), DigestLiteral("images/codeview-x64.efi", "sha256")};
  run = Verify(options);
  EXPECT_EQ(run.document["images"][0]["allowed"], true) << "added to the directory's db";
  EXPECT_EQ(run.document["images"][0]["reason"], "the image's digest is listed in db");
  EXPECT_EQ(run.document["images"][1]["allowed"], false) << "the directory's dbx still forbids it";
  options.secureBoot = false;
  run = Verify(options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.document["images"][1]["reason"], "not checked: Secure Boot is off");
}

// A list whose SignatureSize is not its type's, in a machine's "dbx", is judged as the driver
// judges it: the signer's certificate hash with bytes after its time still revokes, and a list
// too small for its type is malformed, which refuses every image. The same list in a plain file
// of lists is refused as input, saying what firmware would do with it.
TEST_F(VerifyCommandScenario, ADbxListOfAnotherSizeThanItsTypesIsJudgedAsTheDriverJudgesIt) {
  const Bytes attributes = [] {
    const Bytes machineDbx = ReadFixture("efivars/machine/dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f");
    return Bytes(machineDbx.begin(), machineDbx.begin() + 4);
  }();
  // One entry, revoked from 2027: the image carries no timestamp that could put it before.
  Bytes paddedHash = ReadFixture("pki/leaf-tbs-sha256.esl");
  for (const size_t field : {size_t{16}, size_t{24}}) {
    uint32_t value;
    std::memcpy(&value, paddedHash.data() + field, 4);
    value += 8;
    std::memcpy(paddedHash.data() + field, &value, 4);
  }
  paddedHash.resize(paddedHash.size() + 8, 0xEE);
  const Bytes tooSmall = BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {Bytes(28, 7)}, 28);
  struct Case {
    const char* name;
    Bytes lists;
    bool leafAllowed, ecLeafAllowed;
  };
  const Case cases[] = {
      {"padded-hash", paddedHash, false, true},
      {"too-small", tooSmall, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path machine = ScratchDirectory() / c.name;
    std::filesystem::create_directories(machine);
    std::filesystem::copy(FixturePath("efivars/machine"), machine,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    Bytes variable = attributes;
    variable.insert(variable.end(), c.lists.begin(), c.lists.end());
    const std::string dbxFile =
        WriteScratchFile(std::string(c.name) + "/dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f", variable);
    VerifyOptions options = Images({"signed/leaf-sha256.efi", "signed/ec-leaf-sha256.efi", "images/tiny-x64.efi"});
    options.efivars = machine.string();
    JsonRun run = Verify(options);
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.document["images"][0]["allowed"], c.leafAllowed);
    EXPECT_EQ(FirstAction(run.document["images"][0]), "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED");
    EXPECT_EQ(run.document["images"][1]["allowed"], c.ecLeafAllowed);
    EXPECT_EQ(run.document["images"][2]["allowed"], false);
    if (c.ecLeafAllowed) {
      // The entry whose leading bytes the service was handed is named as the one that revokes.
      EXPECT_NE(run.document["images"][0]["cause"].get<std::string>().find("revoked by the dbx entry at 0x1C"),
                std::string::npos)
          << run.document["images"][0]["cause"];
      EXPECT_EQ(run.document["images"][2]["cause"], "no signature, and the image's digest is not in db");
    } else {
      // No entry forbids them: the list the driver cannot read does, signed or not.
      for (const json& image : run.document["images"]) {
        EXPECT_EQ(image["cause"],
                  "the dbx list at 0x0 is malformed, and a dbx the driver cannot read forbids every signature and digest")
            << image["path"];
      }
    }

    // The same variable file given to --dbx: the same verdicts.
    VerifyOptions given = Images({"signed/leaf-sha256.efi", "signed/ec-leaf-sha256.efi"});
    given.db = {FixturePath("pki/root.der")};
    given.dbx = {dbxFile};
    run = Verify(given);
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.document["images"][0]["allowed"], c.leafAllowed);
    EXPECT_EQ(run.document["images"][1]["allowed"], c.ecLeafAllowed);
  }

  const struct {
    Bytes lists;
    std::string says;
  } files[] = {
      {paddedHash, "has SignatureSize 72, but entries of its type are 64 bytes (in dbx firmware would match each "
                   "entry by its first 48 bytes after the owner GUID; in db or dbt it would match none of its entries)"},
      {tooSmall, "has SignatureSize 44, but entries of its type are 48 bytes (in dbx firmware would take the list as "
                 "malformed and refuse every image; in db or dbt it would match none of its entries)"},
  };
  for (const auto& file : files) {
    VerifyOptions options = Images({"signed/leaf-sha256.efi"});
    options.dbx = {WriteScratchFile("lists.esl", file.lists)};
    const JsonRun run = Verify(options);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(file.says), std::string::npos) << run.err;
  }
}

// The driver takes "AuditMode" only with boot-service and runtime access, as it takes
// "SecureBoot"; a non-volatile one left in the store turns no enforcement off, and the report
// must not say that audit mode let the image run.
TEST_F(VerifyCommandScenario, AuditModeCountsOnlyWithTheAttributesTheDriverTakesItWith) {
  struct Case {
    uint8_t attributes;
    bool audit;
  };
  for (const Case c : {Case{0x06, true}, Case{0x07, false}}) {
    SCOPED_TRACE(static_cast<int>(c.attributes));
    const std::string name = "audit-" + std::to_string(c.attributes);
    const std::filesystem::path machine = ScratchDirectory() / name;
    std::filesystem::create_directories(machine);
    std::filesystem::copy(FixturePath("efivars/machine"), machine,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    WriteScratchFile(name + "/AuditMode-8be4df61-93ca-11d2-aa0d-00e098032b8c", {c.attributes, 0, 0, 0, 1});
    // One image the machine's db verifies, one it does not.
    VerifyOptions options = Images({"signed/ec-leaf-sha256.efi", "signed/other-sha256.efi"});
    options.efivars = machine.string();
    const JsonRun run = Verify(options);
    ASSERT_FALSE(run.document.is_null()) << run.err;
    for (const json& image : run.document["images"]) {
      EXPECT_EQ(image["reason"].get<std::string>().starts_with("audit mode lets every image run"), c.audit)
          << image["reason"];
    }
    EXPECT_EQ(run.document["images"][1]["allowed"], c.audit);
  }
}

// Without a "db" from either source nothing signed can verify; the command says so on standard
// error, and only then, so that an empty database is never a surprise.
TEST_F(VerifyCommandScenario, SaysWhenItJudgesUnderAnEmptyDb) {
  const std::string note = "judging under an empty \"db\"";
  JsonRun run = Verify(Images({"signed/leaf-sha256.efi"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(note), std::string::npos) << run.err;
  EXPECT_FALSE(run.document.is_null()) << "the note leaves the JSON on standard output whole";
  VerifyOptions withDb = Images({"signed/leaf-sha256.efi"});
  withDb.db = {FixturePath("pki/root.der")};
  EXPECT_EQ(Verify(withDb).err.find(note), std::string::npos);
  VerifyOptions withEfivars = Images({"signed/leaf-sha256.efi"});
  withEfivars.efivars = FixturePath("efivars/machine");
  EXPECT_EQ(Verify(withEfivars).err.find(note), std::string::npos);
}

TEST_F(VerifyCommandScenario, OriginAndPolicyDecideWhatIsChecked) {
  struct Case {
    const char* what;
    std::string origin;
    std::string policy;
    std::optional<int> setupControl;
    std::string status;
  };
  const Case cases[] = {
      {"fixed disk", "fixed", "", {}, "EFI_ACCESS_DENIED"},
      {"USB disk", "removable", "", {}, "EFI_ACCESS_DENIED"},
      {"option ROM under the default policy", "option-rom", "", {}, "EFI_SUCCESS"},
      {"trusted firmware volume", "firmware-volume", "", {}, "EFI_SUCCESS"},
      {"network boot counts as removable", "network", "", {}, "EFI_ACCESS_DENIED"},
      {"unknown origin", "unknown", "", {}, "EFI_ACCESS_DENIED"},
      {"option ROM policy 3", "option-rom", "option-rom=3", {}, "EFI_SECURITY_VIOLATION"},
      {"option ROM policy 1", "option-rom", "option-rom=1", {}, "EFI_ACCESS_DENIED"},
      {"removable policy 0 is sanitised", "removable", "removable=0", {}, "EFI_ACCESS_DENIED"},
      {"SetupControl 0 resets the policies", "option-rom", "option-rom=3", 0, "EFI_SUCCESS"},
  };
  for (const Case& c : cases) {
    VerifyOptions options = Images({"images/tiny-x64.efi"});
    options.db = {FixturePath("pki/root.der")};
    options.origin = c.origin;
    options.policy = c.policy;
    options.setupControl = c.setupControl;
    const JsonRun run = Verify(options);
    EXPECT_EQ(OnlyImage(run)["status"], c.status) << c.what << run.err;
    EXPECT_EQ(OnlyImage(run)["origin"], c.origin) << c.what;
  }
  VerifyOptions options = Images({"images/tiny-x64.efi"});
  options.origin = "option-rom";
  options.policy = "option-rom=1";
  EXPECT_EQ(OnlyImage(Verify(options))["execution_info"][0]["action"], "EFI_IMAGE_EXECUTION_INITIALIZED");
}

TEST_F(VerifyCommandScenario, TheAskUserQuestionIsAnsweredByOptionTerminalOrNo) {
  VerifyOptions options = Images({"images/tiny-x64.efi"});
  options.db = {FixturePath("pki/root.der")};
  options.origin = "removable";
  options.policy = "removable=5";
  const std::string dialogue =
      "\r\nImage verification failed!\r\nImage is unsigned or Certificate is invalid!\r\nLaunch this image anyway? "
      "(Y/N)\r\n";

  options.answer = 'y';
  JsonRun run = Verify(options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(OnlyImage(run)["console"], dialogue);
  EXPECT_EQ(FirstAction(OnlyImage(run)), "EFI_IMAGE_EXECUTION_AUTH_UNTESTED") << "recorded before the question";
  EXPECT_EQ(OnlyImage(run)["reason"],
            "launched anyway: yes was answered to the console's question; recorded: Image is unsigned or Certificate "
            "is invalid!");

  options.answer = 'n';
  EXPECT_EQ(Verify(options).status, 1);

  options.answer.reset();
  EXPECT_EQ(Verify(options).status, 1) << "no terminal: the answer is no";
  std::string asked;
  std::string askedAbout;
  options.ask = [&](const std::string& path, const std::string& console) {
    askedAbout = path;
    asked = console;
    return true;
  };
  run = Verify(options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(asked, dialogue);
  EXPECT_EQ(askedAbout, options.paths[0]);
  EXPECT_EQ(OnlyImage(run)["console"], dialogue);

  options.json = false;
  std::ostringstream out;
  std::ostringstream err;
  RunVerify(options, DriverUnderTest(), out, err);
  EXPECT_NE(out.str().find("\n  console: Launch this image anyway? (Y/N)\n"), std::string::npos) << out.str();
}

TEST_F(VerifyCommandScenario, AuditModeLetsEveryImageRunAndRecordsWhy) {
  VerifyOptions options = Images({"signed/leaf-sha256.efi"});
  options.db = {FixturePath("pki/root.der")};
  options.dbx = {FixturePath("pki/leaf.der")};
  options.audit = true;
  const JsonRun run = Verify(options);
  EXPECT_EQ(run.status, 0);
  const json& image = OnlyImage(run);
  EXPECT_EQ(image["allowed"], true);
  EXPECT_GT(image["execution_info"].size(), 1u);
  bool signerRecorded = false;
  for (const json& entry : image["execution_info"]) {
    EXPECT_EQ(entry["action"].get<std::string>().rfind("EFI_IMAGE_EXECUTION_INITIALIZED", 0), 0u) << entry["action"];
    signerRecorded = signerRecorded || (entry["signature"].is_object() && entry["signature"]["type"] == "EFI_CERT_X509_GUID" &&
                                        entry["signature"]["subject"] == "CN=imagegate Test Code Signing");
  }
  EXPECT_TRUE(signerRecorded);
  EXPECT_EQ(image["reason"], "audit mode lets every image run; enforcing, the image is refused: signer " +
                                 std::string("CN=imagegate Test Code Signing is revoked by the dbx entry at 0x1C ") +
                                 "(CN=imagegate Test Code Signing)");
}

TEST_F(VerifyCommandScenario, BadInputEndsWithStatusTwoAndNothingOnStandardOutput) {
  const Bytes rootList = ReadFixture("efivars/root.esl");
  const std::string truncated = WriteScratchFile("truncated.esl", Bytes(rootList.begin(), rootList.end() - 10));
  const std::string text = WriteScratchFile("notes.txt", {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'});
  const std::filesystem::path empty = ScratchDirectory() / "no-images";
  std::filesystem::create_directories(empty);
  WriteScratchFile("no-images/readme", {'h', 'i'});
  struct Case {
    const char* what;
    std::function<void(VerifyOptions&)> change;
    std::string message;  // a part of the message on standard error
  };
  const Case cases[] = {
      {"truncated ESL", [&](VerifyOptions& o) { o.db = {truncated}; }, "--db: " + truncated + ":"},
      {"not a certificate", [&](VerifyOptions& o) { o.dbx = {text}; }, "--dbx: " + text + ":"},
      {"missing database file", [&](VerifyOptions& o) { o.dbt = {text + ".missing"}; }, text + ".missing"},
      {"bad digest literal", [&](VerifyOptions& o) { o.db = {"sha256:12"}; }, "sha256:12"},
      {"missing efivars directory", [&](VerifyOptions& o) { o.efivars = empty.string() + "/none"; }, "--efivars: "},
      {"bad origin", [&](VerifyOptions& o) { o.origin = "cloud"; }, "--origin: \"cloud\""},
      {"bad policy", [&](VerifyOptions& o) { o.policy = "removable=x"; }, "--policy: \"removable=x\""},
      // A machine's own values above 5 act like 4; a typed one is refused, not read as 4.
      {"policy one above the highest", [&](VerifyOptions& o) { o.policy = "fixed=4,removable=6"; },
       "--policy: \"removable=6\": a policy is a number from 0 to 5"},
      {"option ROM policy out of range", [&](VerifyOptions& o) { o.policy = "option-rom=9"; },
       "--policy: \"option-rom=9\": a policy is a number from 0 to 5"},
      {"negative policy", [&](VerifyOptions& o) { o.policy = "fixed=-1"; }, "--policy: \"fixed=-1\""},
      {"unknown policy", [&](VerifyOptions& o) { o.policy = "usb=4"; }, "--policy: \"usb=4\""},
      {"setup control alone", [&](VerifyOptions& o) { o.setupControl = 0; }, "--setup-control"},
  };
  for (const Case& c : cases) {
    VerifyOptions options = Images({"signed/leaf-sha256.efi"});
    c.change(options);
    for (bool asJson : {true, false}) {
      options.json = asJson;
      std::ostringstream out;
      std::ostringstream err;
      EXPECT_EQ(RunVerify(options, DriverUnderTest(), out, err), 2) << c.what;
      EXPECT_EQ(out.str(), "") << c.what;
      EXPECT_NE(err.str().find(c.message), std::string::npos) << c.what << ": " << err.str();
    }
  }
}

TEST_F(VerifyCommandScenario, AFileThatIsNoImageIsRefusedOnItsOwn) {
  const std::string empty = WriteScratchFile("empty.efi", {});
  const std::string text = WriteScratchFile("notes.efi", {'h', 'e', 'l', 'l', 'o'});
  Bytes truncated = ReadFixture("signed/leaf-sha256.efi");
  truncated.resize(300);
  const std::string cut = WriteScratchFile("cut.efi", truncated);
  VerifyOptions options;
  options.paths = {empty, text, cut, FixturePath("signed/leaf-sha256.efi")};
  options.db = {FixturePath("pki/root.der")};
  const JsonRun run = Verify(options);
  ASSERT_EQ(run.status, 1) << run.err;
  const json& images = run.document["images"];
  ASSERT_EQ(images.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(images[i]["allowed"], false) << images[i]["path"];
    EXPECT_EQ(images[i]["reason"], "Image is unsigned or Certificate is invalid!") << images[i]["path"];
  }
  EXPECT_TRUE(images[0]["image_format"].is_null());
  EXPECT_TRUE(images[1]["image_format"].is_null());
  EXPECT_EQ(images[2]["image_format"], "PE") << "its headers are there, the rest is cut";
  EXPECT_EQ(images[3]["allowed"], true) << "the other images are judged as usual";

  options.json = false;
  options.paths = {empty};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunVerify(options, DriverUnderTest(), out, err), 1);
  EXPECT_EQ(out.str(), empty + ": refused (Access Denied): no PE or TE header the driver can read (\"Image is unsigned or "
                               "Certificate is invalid!\"); not a PE or TE image (0 bytes)\n1 image: 0 allowed, 1 refused\n");
}

// A malformed ROM is one input not read, named with its fault and offset, beside the images judged;
// in worker processes as here.
TEST_F(VerifyCommandScenario, AMalformedRomIsNotReadAndTheOtherImagesAreJudged) {
  Bytes rom = ReadFixture("roms/tiny.rom");
  rom.resize(0x300);
  const std::string bad = WriteScratchFile("bad.rom", rom);
  for (size_t jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    VerifyOptions options = Images({"signed/leaf-sha256.efi", "images/tiny-x64.efi"});
    options.paths.insert(options.paths.begin() + 1, bad);
    options.db = {FixturePath("pki/root.der")};
    options.jobs = jobs;
    const JsonRun run = Verify(options);
    EXPECT_EQ(run.status, 2) << run.err;
    ASSERT_TRUE(run.document.is_object()) << run.out << run.err;
    ASSERT_EQ(run.document["images"].size(), 2u);
    EXPECT_EQ(run.document["images"][0]["allowed"], true);
    EXPECT_EQ(run.document["images"][1]["allowed"], false);
    ASSERT_EQ(run.document["unreadable"].size(), 1u);
    EXPECT_EQ(run.document["unreadable"][0]["path"], bad);
    EXPECT_EQ(run.document["unreadable"][0]["reason"],
              "offset 0x22C: the image is 2560 bytes long, but only 256 bytes remain in the file");
    EXPECT_EQ(run.document["summary"]["unreadable"], 1);

    options.json = false;
    const VerifyRun text = RunVerifyHere(options);
    EXPECT_EQ(text.status, 2);
    EXPECT_NE(text.err.find("imagegate verify: " + bad + ": offset 0x22C: "), std::string::npos) << text.err;
    EXPECT_NE(text.out.find("2 images: 1 allowed, 1 refused, 1 path not read\n"), std::string::npos) << text.out;
  }
}

// A database file where an image belongs (the second file of "--db a.pem b.pem") is named as what
// it is and, when it follows an option's value, with that option; it stops the command as a usage
// error before any image is judged, even one named before it.
TEST_F(VerifyCommandScenario, ADatabaseFileGivenAsAnImageIsAUsageError) {
  const std::string general = "a database file is given with --db, --dbx or --dbt, once per file";
  const struct {
    const char* file;
    const char* what;
    std::string optionBefore;
    std::string advice;
  } cases[] = {
      {"pki/root.der", "an X.509 certificate", "--db", "give --db once per file"},
      {"pki/root.crt", "an X.509 certificate", "--dbx", "give --dbx once per file"},
      {"pki/leaf-tbs-sha256.esl", "signature lists", "--dbt", "give --dbt once per file"},
      {"efivars/dbx-update.auth", "a signed EFI_VARIABLE_AUTHENTICATION_2 update", "", general},
      {"efivars/machine/dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f", "an efivarfs variable", "--json", general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    VerifyOptions options = Images({"signed/leaf-sha256.efi", c.file});
    options.optionBeforePath = {"", c.optionBefore};
    options.db = {FixturePath("pki/root.der")};
    options.jobs = 1;
    for (bool asJson : {true, false}) {
      options.json = asJson;
      const VerifyRun run = RunVerifyHere(options);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "imagegate verify: " + FixturePath(c.file) + " is " + c.what + ", not an EFI image: " +
                             c.advice + "\n");
    }
  }
}

// An unpadded last entry: rounding it up to 8 bytes passes the table's end, which must end the
// walk that names the signers, not wrap it round into reads past the image.
TEST_F(VerifyCommandScenario, ACertificateTableEndingInAnUnpaddedEntryIsReadWithinTheImage) {
  Bytes image = ReadFixture("images/tiny-x64.efi");
  const uint32_t pe = image[0x3C] | (image[0x3D] << 8);
  const uint32_t tableAt = static_cast<uint32_t>(image.size());
  const uint32_t entry[] = {13, 0x00020200};
  image.insert(image.end(), reinterpret_cast<const uint8_t*>(entry), reinterpret_cast<const uint8_t*>(entry) + 8);
  image.insert(image.end(), 5, 0x30);
  for (int i = 0; i < 4; ++i) image[pe + 0xA8 + i] = static_cast<uint8_t>(tableAt >> (8 * i));
  image[pe + 0xAC] = 13;
  VerifyOptions options;
  options.paths = {WriteScratchFile("unpadded.efi", image)};
  options.db = {FixturePath("pki/root.der")};
  const JsonRun run = Verify(options);
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.document["images"].size(), 1u);
  EXPECT_TRUE(run.document["images"][0]["signers"].empty());
}

}  // namespace
}  // namespace imagegate::testing
