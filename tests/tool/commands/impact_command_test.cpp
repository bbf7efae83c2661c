// SPDX-License-Identifier: MIT
// `imagegate impact` on the fixture machine (tests/fixtures/impact, made by
// scripts/make-efivars-fixtures): two boot entries on an ESP directory, a KEK, and updates that
// revoke the booted loader's signer, revoke only unrelated digests, or are not signed by the KEK.
#include "tool/commands/impact_command.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/include/guids.hpp"
#include "platform/inputs/signature_list_append.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

using ImpactFiles = ScratchFiles;
using json = nlohmann::json;

const std::string DBX_FILE = "dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f";

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

CommandRun Impact(ImpactOptions options) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunImpact(options, DriverChoice{}, out, err);
  return {status, out.str(), err.str()};
}

ImpactOptions OnMachine(const std::string& update, bool asJson = true) {
  ImpactOptions options;
  options.update = update.empty() || update[0] == '/' ? update : FixturePath(update);
  options.efivars = FixturePath("impact/machine");
  options.esp = {FixturePath("impact/esp")};
  options.json = asJson;
  return options;
}

uint32_t ReadU32At(const Bytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
}

void WriteU32At(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

const json& ImageNamed(const json& document, const std::string& suffix) {
  for (const json& image : document.at("images")) {
    const std::string path = image.at("path");
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) return image;
  }
  static const json none;
  ADD_FAILURE() << "no image " << suffix;
  return none;
}

std::string LeafTbsHash() {
  const Bytes list = ReadFixture("pki/leaf-tbs-sha256.esl");
  std::string hex;
  char pair[3];
  for (size_t at = 44; at < 76; ++at) {
    std::snprintf(pair, sizeof pair, "%02x", list[at]);
    hex += pair;
  }
  return hex;
}

TEST(ImpactCommand, RevokingTheLoadersSignerByTbsHashRefusesTheBootedEntry) {
  const CommandRun run = Impact(OnMachine("impact/dbx-revoke-leaf.auth"));
  ASSERT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "");
  const json document = json::parse(run.out);
  EXPECT_EQ(document["kek_check"]["accepted"], true);
  EXPECT_EQ(document["update"]["new_entries"], 1);
  EXPECT_EQ(document["booted_entry_refused"], true);
  EXPECT_EQ(document["images"].size(), 3u);  // the boot entries' files are the ESP's, judged once

  const json& loader = ImageNamed(document, "EFI/BOOT/BOOTX64.EFI");
  EXPECT_EQ(loader["change"], "refused_after_update");
  EXPECT_EQ(loader["before"]["allowed"], true);
  EXPECT_EQ(loader["after"]["status"], "EFI_ACCESS_DENIED");
  ASSERT_EQ(loader["boot_entries"].size(), 1u);
  EXPECT_EQ(loader["boot_entries"][0]["number"], 0);
  EXPECT_EQ(loader["boot_entries"][0]["description"], "imagegate test loader");
  EXPECT_EQ(loader["boot_entries"][0]["current"], true);
  EXPECT_EQ(loader["boot_entries"][0]["device_path"],
            "HD(1,GPT,87654321-CBA9-0FED-0123-456789ABCDEF,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI");
  ASSERT_EQ(loader["hits"].size(), 1u);
  EXPECT_EQ(loader["hits"][0]["list_type"], "EFI_CERT_X509_SHA256_GUID");
  EXPECT_EQ(loader["hits"][0]["kind"], "tbs_hash");
  EXPECT_EQ(loader["hits"][0]["hash"], LeafTbsHash());
  EXPECT_EQ(loader["hits"][0]["certificate"], "CN=imagegate Test Code Signing");

  // Boot0001 names \EFI\FEDORA\SHIMX64.EFI; the ESP has it in lower case, as FAT would match it.
  const json& shim = ImageNamed(document, "EFI/fedora/shimx64.efi");
  EXPECT_EQ(shim["change"], "unaffected");
  ASSERT_EQ(shim["boot_entries"].size(), 1u);
  EXPECT_EQ(shim["boot_entries"][0]["number"], 1);
  EXPECT_EQ(shim["boot_entries"][0]["current"], false);

  const json& other = ImageNamed(document, "EFI/tools/other.efi");
  EXPECT_EQ(other["change"], "already_refused");
  EXPECT_TRUE(other["boot_entries"].empty());
  EXPECT_EQ(document["summary"]["refused_after_update"], 1);
  EXPECT_EQ(document["summary"]["already_refused"], 1);
  EXPECT_EQ(document["summary"]["unaffected"], 1);
}

TEST(ImpactCommand, TextNamesTheBootedEntryFirstAndTheEntryThatHitsIt) {
  const CommandRun run = Impact(OnMachine("impact/dbx-revoke-leaf.auth", false));
  ASSERT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out.rfind("WARNING: Boot0000 \"imagegate test loader\", the boot entry this machine booted from, "
                          "would be refused after the update\n",
                          0),
            0u)
      << run.out;
  const size_t refused = run.out.find("Allowed now, refused after the update (1):");
  const size_t already = run.out.find("Refused already (1):");
  const size_t unaffected = run.out.find("Unaffected, allowed before and after (1):");
  ASSERT_NE(refused, std::string::npos) << run.out;
  EXPECT_LT(refused, already);
  EXPECT_LT(already, unaffected);
  EXPECT_NE(run.out.find("    hit by: EFI_CERT_X509_SHA256_GUID TBS hash " + LeafTbsHash() +
                         " of the signature's certificate CN=imagegate Test Code Signing\n"),
            std::string::npos)
      << run.out;
}

// A refusal is named by its cause, as verify names it, with the driver's words after it: the
// signer the update revokes, an unsigned image, a digest the update lists.
TEST(ImpactCommand, ARefusalGivesTheCauseVerifyGives) {
  const std::string revoked = "signer CN=imagegate Test Code Signing is revoked by the dbx entry at 0x68: "
                              "no timestamp on the signature is trusted by dbt";
  const CommandRun run = Impact(OnMachine("impact/dbx-revoke-leaf.auth"));
  const json document = json::parse(run.out);
  const json& loader = ImageNamed(document, "EFI/BOOT/BOOTX64.EFI");
  EXPECT_EQ(loader["before"]["cause"], nullptr);
  EXPECT_EQ(loader["after"]["cause"], revoked);
  EXPECT_EQ(loader["after"]["reason"], "Image is unsigned or Certificate is invalid!");
  const CommandRun text = Impact(OnMachine("impact/dbx-revoke-leaf.auth", false));
  EXPECT_NE(text.out.find("    after:  refused (Access Denied): " + revoked +
                          " (\"Image is unsigned or Certificate is invalid!\")\n"),
            std::string::npos)
      << text.out;

  ImpactOptions options = OnMachine("efivars/dbx-update.auth");
  options.paths = {FixturePath("images/codeview-x64.efi")};
  const json named = json::parse(Impact(options).out);
  const json& codeview = ImageNamed(named, "codeview-x64.efi");
  EXPECT_EQ(codeview["before"]["cause"], "no signature, and the image's digest is not in db");
  EXPECT_EQ(codeview["after"]["cause"], "the image's SHA-256 digest is listed in dbx at 0x68");
}

TEST(ImpactCommand, AnUpdateOfUnrelatedDigestsRefusesNothingOnTheEsp) {
  const CommandRun run = Impact(OnMachine("efivars/dbx-update.auth"));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  EXPECT_EQ(document["kek_check"]["accepted"], true);
  EXPECT_EQ(document["update"]["new_entries"], 2);
  EXPECT_EQ(document["booted_entry_refused"], false);
  EXPECT_EQ(document["summary"]["refused_after_update"], 0);
  EXPECT_EQ(ImageNamed(document, "EFI/BOOT/BOOTX64.EFI")["change"], "unaffected");
  // The unrelated images it revokes are refused once given as paths.
  ImpactOptions options = OnMachine("efivars/dbx-update.auth");
  options.paths = {FixturePath("images/codeview-x64.efi")};
  const CommandRun named = Impact(options);
  EXPECT_EQ(named.status, 0) << "an unsigned image is refused before the update too";
  const json namedDocument = json::parse(named.out);
  const json& codeview = ImageNamed(namedDocument, "codeview-x64.efi");
  EXPECT_EQ(codeview["change"], "already_refused");
  EXPECT_EQ(codeview["before"]["reason"], "Image is unsigned or Certificate is invalid!");
  EXPECT_EQ(codeview["after"]["reason"], "Image Certificate is found in Forbidden database(dbx)!");
  ASSERT_EQ(codeview["hits"].size(), 1u);
  EXPECT_EQ(codeview["hits"][0]["list_type"], "EFI_CERT_SHA256_GUID");
  EXPECT_EQ(codeview["hits"][0]["kind"], "digest");
  EXPECT_EQ(codeview["hits"][0]["hash"], "a38f95af663bf1d136a2a92a88f8cebb5ce2ce3dde8607c1d967046bbd2d4696");
}

// The update's entries already in dbx are not added again: a machine that has had the update
// applied once sees no change from applying it a second time.
TEST_F(ImpactFiles, ApplyingTheSameUpdateTwiceChangesNothingTheSecondTime) {
  const std::filesystem::path machine = ScratchDirectory() / "machine";
  std::filesystem::copy(FixturePath("impact/machine"), machine);
  Bytes dbx = ReadFixture("impact/machine/" + DBX_FILE);
  Bytes value(dbx.begin() + 4, dbx.end());
  const Bytes payload = ReadFixture("pki/leaf-tbs-sha256.esl");
  ASSERT_TRUE(AppendNewSignatures(value, payload));
  const Bytes once = value;
  ASSERT_TRUE(AppendNewSignatures(value, payload));
  EXPECT_EQ(value, once);
  dbx.resize(4);
  dbx.insert(dbx.end(), once.begin(), once.end());
  std::filesystem::remove(machine / DBX_FILE);
  WriteScratchFile("machine/" + DBX_FILE, dbx);

  ImpactOptions options = OnMachine("impact/dbx-revoke-leaf.auth");
  options.efivars = machine.string();
  const CommandRun run = Impact(options);
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  EXPECT_EQ(document["update"]["new_entries"], 0);
  EXPECT_EQ(document["update"]["already_present"], 1);
  const json& loader = ImageNamed(document, "EFI/BOOT/BOOTX64.EFI");
  EXPECT_EQ(loader["change"], "already_refused");
  ASSERT_EQ(loader["hits"].size(), 1u);
  EXPECT_EQ(loader["hits"][0]["kind"], "tbs_hash");
}

// A certificate-hash entry hits an image through any signer of its signature, or through a
// certificate the signature carries outside the signer's chain.
TEST(ImpactCommand, ATbsHashHitsThroughEverySignerAndEveryCarriedCertificate) {
  struct Case {
    const char* update;
    const char* image;
    const char* certificate;
  };
  const Case cases[] = {
      {"pki/leaf2-tbs-sha256.esl", "signed/leaf-and-leaf2.efi", "CN=imagegate Test Code Signing 2"},
      {"pki/other-tbs-sha512.esl", "signed/leaf-carries-other.efi", "CN=imagegate Unrelated Signer"},
  };
  for (const Case& c : cases) {
    ImpactOptions options = OnMachine(c.update);
    options.esp.clear();
    options.paths = {FixturePath(c.image)};
    const CommandRun run = Impact(options);
    const json document = json::parse(run.out);
    const json& image = ImageNamed(document, c.image);
    EXPECT_EQ(image["change"], "refused_after_update") << c.image;
    ASSERT_EQ(image["hits"].size(), 1u) << c.image;
    EXPECT_EQ(image["hits"][0]["kind"], "tbs_hash") << c.image;
    EXPECT_EQ(image["hits"][0]["certificate"], c.certificate) << c.image;
  }
}

// A machine's dbx digest list with bytes after each digest: the entry the driver matches by its
// leading bytes is the one named as hitting the image.
TEST_F(ImpactFiles, ADbxDigestEntryWithBytesAfterItsDigestIsNamedAsTheHit) {
  const std::filesystem::path machine = ScratchDirectory() / "machine";
  std::filesystem::copy(FixturePath("impact/machine"), machine);
  Bytes dbx = ReadFixture("impact/machine/" + DBX_FILE);
  dbx.resize(4);
  const std::string hex = FixtureDigestHex("images/codeview-x64.efi", "sha256");
  Bytes digest;
  for (size_t at = 0; at < hex.size(); at += 2) digest.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  const Bytes padded = Concatenated({digest, Bytes(4, 0xEE)});
  const Bytes list = BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {padded}, static_cast<uint32_t>(padded.size()));
  dbx.insert(dbx.end(), list.begin(), list.end());
  std::filesystem::remove(machine / DBX_FILE);
  WriteScratchFile("machine/" + DBX_FILE, dbx);

  ImpactOptions options = OnMachine("impact/dbx-revoke-leaf.auth");
  options.efivars = machine.string();
  options.paths = {FixturePath("images/codeview-x64.efi")};
  const CommandRun run = Impact(options);
  ASSERT_EQ(run.status, 1) << "the update refuses the booted entry: " << run.err;
  const json document = json::parse(run.out);
  const json& codeview = ImageNamed(document, "codeview-x64.efi");
  EXPECT_EQ(codeview["after"]["reason"], "Image Certificate is found in Forbidden database(dbx)!");
  ASSERT_EQ(codeview["hits"].size(), 1u) << codeview;
  EXPECT_EQ(codeview["hits"][0]["kind"], "digest");
  EXPECT_EQ(codeview["hits"][0]["hash"], hex);
}

TEST(ImpactCommand, AnUpdateTheFirmwareWouldRejectIsReportedAndStillJudged) {
  struct Case {
    const char* update;
    bool kekCheck;
    const char* message;
  };
  const Case cases[] = {
      {"impact/dbx-revoke-leaf-not-kek.auth", true,
       "the firmware would reject this update: its signature does not verify under any KEK certificate for \"dbx\""},
      {"pki/leaf-tbs-sha256.esl", true,
       "the firmware would reject this update: it is signature lists, not signed, and only a write signed by a KEK is "
       "let through"},
      {"impact/dbx-revoke-leaf-not-kek.auth", false, "not checked (--no-kek-check)"},
  };
  for (const Case& c : cases) {
    ImpactOptions options = OnMachine(c.update);
    options.kekCheck = c.kekCheck;
    const CommandRun run = Impact(options);
    EXPECT_EQ(run.status, 1) << c.update << run.err;
    const json document = json::parse(run.out);
    EXPECT_EQ(document["kek_check"]["message"], c.message);
    EXPECT_EQ(document["kek_check"]["accepted"], c.kekCheck ? json(false) : json(nullptr));
    EXPECT_EQ(ImageNamed(document, "EFI/BOOT/BOOTX64.EFI")["change"], "refused_after_update") << c.update;
  }
}

// Its file is missing: it boots neither before nor after, so it leaves the answer as it is.
TEST_F(ImpactFiles, ABootEntryWhoseFileIsOnNoEspIsListedAsBrokenAndLeavesTheStatus) {
  const std::filesystem::path esp = ScratchDirectory() / "esp";
  std::filesystem::create_directories(esp / "efi" / "boot");
  std::filesystem::copy_file(FixturePath("impact/esp/EFI/BOOT/BOOTX64.EFI"), esp / "efi" / "boot" / "bootx64.efi");
  ImpactOptions options = OnMachine("efivars/dbx-update.auth", false);
  options.esp = {esp.string()};
  const CommandRun run = Impact(options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("    boot entry Boot0000 \"imagegate test loader\" (booted now): \\EFI\\BOOT\\BOOTX64.EFI\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Broken boot entries, booting neither before nor after (1):\n  Boot0001 \"Fedora\": its "
                         "file is on none of the --esp directories\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n1 image: 0 refused after the update"), std::string::npos) << run.out;
}

// The last certificate-table entry's padding passes the table's end: reading which entries hit
// the image must stop there rather than wrap round and read past the file.
TEST_F(ImpactFiles, AnImageWhoseLastCertificateEntryIsUnpaddedIsJudgedWithoutReadingPastIt) {
  Bytes image = ReadFixture("images/tiny-x64.efi");
  const uint32_t pe = ReadU32At(image, 0x3C);
  const uint32_t table = static_cast<uint32_t>(image.size());
  const Bytes entry = {13, 0, 0, 0, 0, 2, 2, 0, 0x30, 0x03, 0x02, 0x01, 0x00};  // dwLength 13, PKCS_SIGNED_DATA
  image.insert(image.end(), entry.begin(), entry.end());
  WriteU32At(image, pe + 0xA8, table);
  WriteU32At(image, pe + 0xAC, static_cast<uint32_t>(entry.size()));
  ImpactOptions options = OnMachine("impact/dbx-revoke-leaf.auth");
  options.esp.clear();
  options.paths = {WriteScratchFile("unpadded.efi", image)};
  const CommandRun run = Impact(options);
  // Without an ESP the booted entry is not judged, which leaves the answer open.
  ASSERT_EQ(run.status, 1) << run.err;
  const json document = json::parse(run.out);
  ASSERT_EQ(document["images"].size(), 1u);
  EXPECT_EQ(document["images"][0]["change"], "already_refused");
  EXPECT_TRUE(document["images"][0]["hits"].empty());
}

// Exit 0 means every image and the booted entry were judged and nothing breaks: anything less is
// never 0.
TEST_F(ImpactFiles, ExitsZeroOnlyWhenEverythingWasJudged) {
  const std::filesystem::path emptyEsp = ScratchDirectory() / "empty-esp";
  std::filesystem::create_directories(emptyEsp);
  // The booted entry's file is there; Boot0001's folder is a link to itself, which cannot be listed.
  const std::filesystem::path loopEsp = ScratchDirectory() / "loop-esp";
  std::filesystem::create_directories(loopEsp / "EFI" / "BOOT");
  std::filesystem::copy_file(FixturePath("impact/esp/EFI/BOOT/BOOTX64.EFI"), loopEsp / "EFI" / "BOOT" / "BOOTX64.EFI");
  std::filesystem::create_directory_symlink("fedora", loopEsp / "EFI" / "fedora");
  const std::string missing = (ScratchDirectory() / "no-such.efi").string();
  const std::string fifo = (ScratchDirectory() / "fifo.efi").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Bytes rom = ReadFixture("roms/tiny.rom");
  const std::string cutRom = WriteScratchFile("cut.rom", Bytes(rom.begin(), rom.begin() + 0x300));
  // Two digests that name none of the images, signed by the machine's KEK; unsigned too.
  const std::string update = "efivars/dbx-update.auth";
  const std::string unsignedUpdate = FixturePath("efivars/dbx-digests.esl");
  const std::filesystem::path noKek = ScratchDirectory() / "no-kek";
  std::filesystem::create_directories(noKek);
  for (const auto& file : std::filesystem::directory_iterator(FixturePath("impact/machine"))) {
    const std::filesystem::path name = file.path().filename();
    if (name.string().rfind("KEK-", 0) != 0) std::filesystem::copy_file(file.path(), noKek / name);
  }
  struct Case {
    const char* what;
    std::function<void(ImpactOptions&)> change;
    int status;
    std::string message;  // on standard error, or in the text report
  };
  const Case cases[] = {
      {"no machine, no ESP, no image", [](ImpactOptions& o) { o.efivars.clear(), o.esp.clear(); }, 2,
       "imagegate impact: nothing to judge: give --esp, --roms or image paths\n"},
      {"an empty ESP and no machine", [&](ImpactOptions& o) { o.efivars.clear(), o.esp = {emptyEsp.string()}; }, 2,
       "nothing to judge"},
      {"a directory that is no machine's variables", [](ImpactOptions& o) { o.efivars = "/etc"; }, 2,
       "--efivars: /etc: no file is named Name-GUID"},
      {"the booted entry's file is on no ESP given",
       [&](ImpactOptions& o) { o.esp = {emptyEsp.string()}, o.paths = {FixturePath("images/tiny-x64.efi")}; }, 1,
       "Boot0000 \"imagegate test loader\" (booted now): its file is on none of the --esp directories"},
      {"an image path that does not exist", [&](ImpactOptions& o) { o.paths = {missing}; }, 1,
       "Not judged (1):\n  " + missing},
      {"an image path that is a FIFO", [&](ImpactOptions& o) { o.paths = {fifo}; }, 1,
       "Not judged (1):\n  " + fifo},
      {"a malformed ROM among the paths",
       [&](ImpactOptions& o) { o.paths = {FixturePath("images/tiny-x64.efi"), cutRom}; }, 1,
       "Not judged (1):\n  " + cutRom},
      {"a boot entry whose file cannot be read", [&](ImpactOptions& o) { o.esp = {loopEsp.string()}; }, 1,
       "Boot0001 \"Fedora\": " + (loopEsp / "EFI" / "fedora").string() + ": cannot be listed"},
      {"an update the firmware would reject, though it refuses nothing",
       [&](ImpactOptions& o) { o.update = unsignedUpdate; }, 1, "KEK check: the firmware would reject this update"},
      {"the same with the KEK check turned off",
       [&](ImpactOptions& o) { o.update = unsignedUpdate, o.kekCheck = false; }, 0,
       "KEK check: not checked (--no-kek-check)"},
      {"the same on a machine with no KEK to check it against",
       [&](ImpactOptions& o) { o.update = unsignedUpdate, o.efivars = noKek.string(); }, 0,
       "KEK check: not checked: the machine's variables hold no KEK"},
      {"every image and the booted entry judged", [](ImpactOptions&) {}, 0, "3 images: 0 refused after the update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImpactOptions options = OnMachine(update, false);
    c.change(options);
    const CommandRun run = Impact(options);
    EXPECT_EQ(run.status, c.status) << run.err << run.out;
    EXPECT_NE((run.status == 2 ? run.err : run.out).find(c.message), std::string::npos) << run.err << run.out;
  }
}

// A binary no boot entry names is loaded by a boot loader, which checks the firmware's dbx too:
// refused before by no dbx entry and after by one the update adds, it is revoked by the update.
// EFI/tools/other.efi is signed by a certificate no db entry verifies; dbx-revoke-other.auth adds
// that certificate to dbx.
TEST_F(ImpactFiles, ANextStageBinaryTheUpdateRevokesIsAGroupOfItsOwn) {
  // The machine, with lists put before the update into its dbx.
  auto machineWith = [](const std::string& name, const Bytes& lists) {
    const std::filesystem::path machine = ScratchDirectory() / name;
    std::filesystem::copy(FixturePath("impact/machine"), machine);
    Bytes dbx = ReadFixture("impact/machine/" + DBX_FILE);
    dbx.insert(dbx.end(), lists.begin(), lists.end());
    std::filesystem::remove(machine / DBX_FILE);
    WriteScratchFile(name + "/" + DBX_FILE, dbx);
    return machine.string();
  };
  const std::string hex = FixtureDigestHex("impact/esp/EFI/tools/other.efi", "sha384");
  Bytes sha384;
  for (size_t at = 0; at < hex.size(); at += 2) sha384.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  const std::string digestListed =
      machineWith("digest-listed", BuildSignatureListBytes(EFI_CERT_SHA384_GUID, {sha384}, 48));
  const std::string certificateListed =
      machineWith("certificate-listed", BuildCertificateListBytes(ReadFixture("pki/other.der")));
  // The booted entry's file is the same binary.
  const std::filesystem::path bootsOther = ScratchDirectory() / "boots-other";
  std::filesystem::copy(FixturePath("impact/esp"), bootsOther, std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(FixturePath("signed/other-sha256.efi"), bootsOther / "EFI" / "BOOT" / "BOOTX64.EFI",
                             std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char* what;
    std::function<void(ImpactOptions&)> change;
    const char* bootLoaderChange;
    const char* otherChange;
    int status;
  };
  const Case cases[] = {
      {"revoked by the update", [](ImpactOptions&) {}, "unaffected", "next_stage_revoked", 1},
      // The loader is signed over the same image, so it has the same digest.
      {"its SHA-384 digest in dbx already: hit before the update, not newly",
       [&](ImpactOptions& o) { o.efivars = digestListed; }, "already_refused", "already_refused", 0},
      {"its certificate in dbx already: refused by an entry that was there",
       [&](ImpactOptions& o) { o.efivars = certificateListed; }, "unaffected", "already_refused", 0},
      {"named by the booted entry it keeps its group, while the unnamed copy is revoked",
       [&](ImpactOptions& o) { o.esp = {bootsOther.string()}; }, "already_refused", "next_stage_revoked", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImpactOptions options = OnMachine("impact/dbx-revoke-other.auth");
    c.change(options);
    const CommandRun run = Impact(options);
    EXPECT_EQ(run.status, c.status) << run.err;
    const json document = json::parse(run.out);
    EXPECT_EQ(ImageNamed(document, "EFI/BOOT/BOOTX64.EFI")["change"], c.bootLoaderChange);
    const json& other = ImageNamed(document, "EFI/tools/other.efi");
    EXPECT_EQ(other["change"], c.otherChange);
    const bool revoked = std::string(c.otherChange) == "next_stage_revoked";
    EXPECT_EQ(document["summary"]["next_stage_revoked"], revoked ? 1 : 0);
    if (revoked) {
      ASSERT_EQ(other["hits"].size(), 1u) << other;
      EXPECT_EQ(other["hits"][0]["subject"], "CN=imagegate Unrelated Signer");
    }
  }

  const CommandRun text = Impact(OnMachine("impact/dbx-revoke-other.auth", false));
  EXPECT_NE(text.out.find("\nNext-stage images the update revokes (1):\n  " + FixturePath("impact/esp/EFI/tools/other.efi")),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("0 refused after the update, 1 next-stage revoked, 0 refused already"), std::string::npos)
      << text.out;
}

TEST_F(ImpactFiles, SaysWhatTheUpdateAddsAndNamesEachBootEntrysVariable) {
  const CommandRun text = Impact(OnMachine("impact/dbx-revoke-leaf.auth", false));
  EXPECT_NE(text.out.find("  adds 1 SHA-256 certificate TBS hash\n"), std::string::npos) << text.out;
  const CommandRun counted = Impact(OnMachine("efivars/dbx-digests.esl", false));
  EXPECT_NE(counted.out.find("  adds 2 SHA-256 digests\n"), std::string::npos) << counted.out;
  const Bytes certificate = BuildCertificateListBytes(ReadFixture("pki/leaf.der"), EFI_GUID{});
  const CommandRun named = Impact(OnMachine(WriteScratchFile("leaf.esl", certificate), false));
  EXPECT_NE(named.out.find("  adds CN=imagegate Test Code Signing\n"), std::string::npos) << named.out;
  const json document = json::parse(Impact(OnMachine("impact/dbx-revoke-leaf.auth")).out);
  EXPECT_EQ(document["update"]["adds"], json::parse(R"([{"list_type": "EFI_CERT_X509_SHA256_GUID", "count": 1}])"));
  EXPECT_EQ(document["images"][0]["boot_entries"][0]["name"], "Boot0000");
}

TEST_F(ImpactFiles, BadInputsGiveAClearMessageAndNothingOnStandardOutput) {
  const Bytes update = ReadFixture("impact/dbx-revoke-leaf.auth");
  const std::string truncated = WriteScratchFile("truncated.auth", Bytes(update.begin(), update.begin() + 100));
  const std::string cut = WriteScratchFile("cut.auth", Bytes(update.begin(), update.end() - 10));
  struct Case {
    std::string update;
    std::string variable;
    std::string esp;
    std::string message;
    std::vector<std::string> paths = {};
    std::vector<std::string> optionBefore = {};
  };
  const std::string auth = FixturePath("impact/dbx-revoke-leaf.auth");
  const std::string image = FixturePath("images/tiny-x64.efi");
  const std::vector<Case> cases = {
      // "--update a.auth b.auth": the second update is not an image to judge.
      {auth, "dbx", "", auth + " is a signed EFI_VARIABLE_AUTHENTICATION_2 update, not an EFI image: impact takes one --update",
       {auth, image}, {"--update", ""}},
      {auth, "dbx", "", FixturePath("pki/leaf.der") + " is an X.509 certificate, not an EFI image: the update is given "
       "with --update, and impact takes one", {image, FixturePath("pki/leaf.der")}, {"", ""}},
      {truncated, "dbx", "", "--update: " + truncated + ": as an EFI_VARIABLE_AUTHENTICATION_2 update"},
      {cut, "dbx", "", "--update: " + cut + ":"},
      {FixturePath("impact/dbx-revoke-leaf.auth"), "db", "",
       "is signed for \"dbx\", not for \"db\": give --var dbx"},
      {FixturePath("impact/dbx-revoke-leaf.auth"), "dbx", FixturePath("impact/no-such-esp"),
       "--esp " + FixturePath("impact/no-such-esp") + ": No such file or directory"},
      {FixturePath("impact/dbx-revoke-leaf.auth"), "dbx", FixturePath("impact/dbx-revoke-leaf.auth"),
       ": Not a directory"},
      {FixturePath("pki/leaf.der"), "dbx", "", "not a signed update, signature lists or an efivarfs file"},
      {FixturePath("impact/no-such.auth"), "dbx", "", "no-such.auth: No such file or directory"},
      {FixturePath("impact/dbx-revoke-leaf.auth"), "KEK", "", "--var: \"KEK\" is not dbx, db or dbt"},
  };
  for (const Case& c : cases) {
    ImpactOptions options = OnMachine(c.update);
    options.variable = c.variable;
    if (!c.esp.empty()) options.esp = {c.esp};
    options.paths = c.paths;
    options.optionBeforePath = c.optionBefore;
    const CommandRun run = Impact(options);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("imagegate impact: ", 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace imagegate::testing
