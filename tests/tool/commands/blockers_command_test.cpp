// SPDX-License-Identifier: MIT
// `imagegate blockers`: every entry it lists, alone in "dbx", makes `verify` refuse the file
// under a "db" that otherwise trusts it; entries made for other files do not; and its outputs
// and refusals.
#include "tool/commands/blockers_command.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/include/guids.hpp"
#include "driver/include/signature_list.hpp"
#include "tool/text/guid_names.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "../tool_test_support.hpp"
#include "tool/commands/verify_command.hpp"

namespace imagegate::testing {
namespace {

using BlockersFiles = ScratchFiles;

const char* const SIGNED_FIXTURES[] = {"signed/leaf-sha256.efi",       "signed/leaf-sha384.efi",
                                       "signed/ec-leaf-sha256.efi",    "signed/leaf-timestamped.efi",
                                       "signed/other-sha256.efi",      "signed/other-then-leaf.efi"};

FileBlockers BlockersOf(const std::string& fixture) {
  std::string error;
  std::optional<FileBlockers> found = FindBlockers(ReadFixture(fixture), error);
  EXPECT_TRUE(found.has_value()) << fixture << ": " << error;
  return found.value_or(FileBlockers{});
}

// The exit status of `verify FILE --db root.der --dbx DBX`, and with --db only when dbx is empty.
int VerifyStatus(const std::string& fixture, const std::string& dbx, std::string* out = nullptr) {
  VerifyOptions options;
  options.paths = {FixturePath(fixture)};
  options.db = {FixturePath("pki/root.der")};
  if (!dbx.empty()) options.dbx = {dbx};
  // The other signer is not under the root: "db" trusts it by its own certificate.
  options.db.push_back(FixturePath("pki/other.der"));
  std::ostringstream text;
  std::ostringstream err;
  const int status = RunVerify(options, DriverChoice{}, text, err);
  EXPECT_EQ(err.str(), "") << fixture;
  if (out != nullptr) *out = text.str();
  return status;
}

std::string EntryText(const BlockerEntry& entry) {
  std::string text = GuidName(entry.type) + " ";
  char pair[3];
  for (size_t index = 0; index < entry.data.size() && index < 16; ++index) {
    std::snprintf(pair, sizeof pair, "%02x", entry.data[index]);
    text += pair;
  }
  return text;
}

bool SameEntry(const BlockerEntry& left, const BlockerEntry& right) {
  return CompareGuid(left.type, right.type) && left.data == right.data;
}

TEST_F(BlockersFiles, EachEntryAloneInDbxMakesVerifyRefuseItsFile) {
  for (const char* fixture : SIGNED_FIXTURES) {
    SCOPED_TRACE(fixture);
    ASSERT_EQ(VerifyStatus(fixture, ""), 0) << "the db must let the file run before an entry is added";
    const std::vector<BlockerEntry> entries = BlockerEntries({BlockersOf(fixture)}, EFI_TIME{}, BlockerScope::IncludeCa);
    // Three digests, then per certificate three TBS hashes and the certificate.
    ASSERT_GE(entries.size(), 7u);
    EXPECT_EQ((entries.size() - 3) % 4, 0u);
    for (size_t index = 0; index < entries.size(); ++index) {
      const std::string dbx = WriteScratchFile("entry.esl", BlockerSignatureLists({entries[index]}, DEFAULT_SIGNATURE_OWNER));
      std::string out;
      EXPECT_EQ(VerifyStatus(fixture, dbx, &out), 1) << EntryText(entries[index]) << "\n" << out;
    }
  }
}

TEST_F(BlockersFiles, EntriesMadeForOtherFilesDoNotRefuseIt) {
  // An unsigned image of other contents supplies digests no signed fixture shares.
  std::vector<std::string> all(std::begin(SIGNED_FIXTURES), std::end(SIGNED_FIXTURES));
  all.push_back("images/codeview-x64.efi");
  for (const char* fixture : SIGNED_FIXTURES) {
    SCOPED_TRACE(fixture);
    const std::vector<BlockerEntry> own = BlockerEntries({BlockersOf(fixture)}, EFI_TIME{}, BlockerScope::IncludeCa);
    std::vector<FileBlockers> others;
    for (const std::string& other : all) {
      if (other != fixture) others.push_back(BlockersOf(other));
    }
    std::vector<BlockerEntry> foreign;
    for (const BlockerEntry& entry : BlockerEntries(others, EFI_TIME{}, BlockerScope::IncludeCa)) {
      bool shared = false;
      for (const BlockerEntry& mine : own) shared = shared || SameEntry(entry, mine);
      if (!shared) foreign.push_back(entry);
    }
    ASSERT_FALSE(foreign.empty());
    bool foreignDigest = false;
    for (const BlockerEntry& entry : foreign) foreignDigest = foreignDigest || CompareGuid(entry.type, EFI_CERT_SHA256_GUID);
    EXPECT_TRUE(foreignDigest);
    // "dbx" forbids on any one entry, so all of them together not refusing means none alone does.
    const std::string dbx = WriteScratchFile("foreign.esl", BlockerSignatureLists(foreign, DEFAULT_SIGNATURE_OWNER));
    std::string out;
    EXPECT_EQ(VerifyStatus(fixture, dbx, &out), 0) << out;
  }
}

// leaf-sha256.efi with one more WIN_CERTIFICATE put before its signature.
Bytes WithEntryBefore(const Bytes& entry) {
  Bytes image = ReadFixture("signed/leaf-sha256.efi");
  uint32_t headerOffset, tableOffset, tableSize;
  std::memcpy(&headerOffset, image.data() + 0x3C, 4);
  std::memcpy(&tableOffset, image.data() + headerOffset + 0xA8, 4);
  std::memcpy(&tableSize, image.data() + headerOffset + 0xAC, 4);
  EXPECT_EQ(tableOffset + tableSize, image.size());
  image.insert(image.begin() + tableOffset, entry.begin(), entry.end());
  tableSize += static_cast<uint32_t>(entry.size());
  std::memcpy(image.data() + headerOffset + 0xAC, &tableSize, 4);
  return image;
}

TEST(BlockersTable, ListsTheSignaturesTheDriverWalksTo) {
  // wCertificateType 0x0EF1 with a CertType that is not PKCS#7 is passed over; a PKCS#7 entry
  // of only its 8-byte header ends the walk.
  Bytes otherGuidEntry = {32, 0, 0, 0, 0x00, 0x02, 0xF1, 0x0E};
  otherGuidEntry.resize(32, 0xAB);
  const Bytes headerOnlyEntry = {8, 0, 0, 0, 0x00, 0x02, 0x02, 0x00};
  struct Case {
    const char* name;
    Bytes entry;
    size_t signatures;
  };
  const Case cases[] = {{"unknown GUID entry", otherGuidEntry, 1}, {"header-only PKCS#7 entry", headerOnlyEntry, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::optional<FileBlockers> found = FindBlockers(WithEntryBefore(c.entry), error);
    ASSERT_TRUE(found.has_value()) << error;
    ASSERT_EQ(found->signatures.size(), c.signatures);
    if (c.signatures == 1) {
      EXPECT_EQ(found->signatures[0].offset, 0x800u + 32);
      EXPECT_EQ(found->signatures[0].chain[0].subject, "CN=imagegate Test Code Signing");
    }
  }
}

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

CommandRun Blockers(BlockersOptions options) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunBlockers(options, out, err);
  return {status, out.str(), err.str()};
}

TEST_F(BlockersFiles, WritesOneListPerTypeWithTheOwnerAndRevocationTime) {
  const std::string esl = (ScratchDirectory() / "blockers.esl").string();
  BlockersOptions options;
  options.files = {FixturePath("signed/leaf-sha256.efi")};
  options.esl = esl;
  options.scope = BlockerScope::IncludeCa;
  options.time = "2027-03-04 05:06:07";
  options.owner = "01234567-89ab-cdef-0123-456789abcdef";
  const CommandRun run = Blockers(options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("wrote 11 entries to " + esl), std::string::npos) << run.out;

  const Bytes lists = ReadFile(esl);
  const EFI_GUID owner = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  const EFI_GUID types[] = {EFI_CERT_SHA256_GUID,      EFI_CERT_SHA384_GUID,      EFI_CERT_SHA512_GUID,
                            EFI_CERT_X509_SHA256_GUID, EFI_CERT_X509_SHA384_GUID, EFI_CERT_X509_SHA512_GUID,
                            EFI_CERT_X509_GUID,        EFI_CERT_X509_GUID};
  size_t at = 0;
  for (const EFI_GUID& type : types) {
    ASSERT_LE(at + sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_GUID), lists.size());
    EFI_SIGNATURE_LIST list;
    std::memcpy(&list, lists.data() + at, sizeof list);
    EXPECT_EQ(GuidText(list.SignatureType), GuidText(type));
    EFI_GUID entryOwner;
    std::memcpy(&entryOwner, lists.data() + at + sizeof list, sizeof entryOwner);
    EXPECT_EQ(GuidText(entryOwner), GuidText(owner));
    if (CompareGuid(type, EFI_CERT_X509_SHA256_GUID)) {
      // Two certificates on the chain; each entry ends in its EFI_TIME.
      ASSERT_EQ(list.SignatureSize, 16u + 32 + 16);
      EXPECT_EQ(list.SignatureListSize, sizeof list + 2 * list.SignatureSize);
      EFI_TIME time;
      std::memcpy(&time, lists.data() + at + sizeof list + 16 + 32, sizeof time);
      EXPECT_EQ(time.Year, 2027);
      EXPECT_EQ(time.Month, 3);
      EXPECT_EQ(time.Day, 4);
      EXPECT_EQ(time.Hour, 5);
      EXPECT_EQ(time.Minute, 6);
      EXPECT_EQ(time.Second, 7);
    }
    at += list.SignatureListSize;
  }
  EXPECT_EQ(at, lists.size());
}

// A CA's entries revoke every image signed under it: a list ready to sign holds them only when
// asked for, and the command says how far each group of entries reaches.
TEST_F(BlockersFiles, TheListsHoldCaEntriesOnlyWhenAsked) {
  const FileBlockers leaf = BlockersOf("signed/leaf-sha256.efi");
  struct Case {
    BlockerScope scope;
    size_t images, signers, authorities;
  };
  const Case cases[] = {{BlockerScope::DigestsOnly, 3, 0, 0}, {BlockerScope::LeafOnly, 3, 4, 0}, {BlockerScope::IncludeCa, 3, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scope));
    size_t counts[3] = {};
    for (const BlockerEntry& entry : BlockerEntries({leaf}, EFI_TIME{}, c.scope)) {
      ++counts[static_cast<int>(entry.reach)];
      const char* subjects[] = {"", "CN=imagegate Test Code Signing", "CN=imagegate Test Intermediate CA"};
      EXPECT_EQ(entry.subject, subjects[static_cast<int>(entry.reach)]);
    }
    EXPECT_EQ(counts[0], c.images);
    EXPECT_EQ(counts[1], c.signers);
    EXPECT_EQ(counts[2], c.authorities);
  }

  BlockersOptions options;
  options.files = {FixturePath("signed/leaf-sha256.efi")};
  options.esl = (ScratchDirectory() / "leaf.esl").string();
  CommandRun run = Blockers(options);
  EXPECT_EQ(run.status, 2) << "no scope chosen";
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("--include-ca"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(options.esl));
  options.scope = BlockerScope::LeafOnly;
  run = Blockers(options);
  EXPECT_EQ(run.status, 2) << "no owner given";
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("--esl needs --owner GUID"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(options.esl));
  options.owner = "01234567-89ab-cdef-0123-456789abcdef";
  run = Blockers(options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("wrote 7 entries to " + options.esl + "\n"
                         "  3 entries, Authenticode digests: revoke these images only\n"
                         "  4 entries for the signer CN=imagegate Test Code Signing: revoke every image it signed\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("for the CA"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("CN=imagegate Test Intermediate CA  (a CA: revokes every image signed under it)"), std::string::npos)
      << "the listing still shows what a CA entry would do";
  options.scope = BlockerScope::IncludeCa;
  run = Blockers(options);
  EXPECT_NE(run.out.find("  4 entries for the CA CN=imagegate Test Intermediate CA: revoke every image signed under it\n"),
            std::string::npos)
      << run.out;
  options.esl.clear();
  EXPECT_EQ(Blockers(options).status, 2) << "a scope without --esl";
}

TEST_F(BlockersFiles, JsonNamesTheChainOfEverySignature) {
  BlockersOptions options;
  options.files = {FixturePath("signed/other-then-leaf.efi"), FixturePath("images/tiny-x64.efi")};
  options.json = true;
  const CommandRun run = Blockers(options);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json document = nlohmann::json::parse(run.out);
  const nlohmann::json& signatures = document["files"][0]["signatures"];
  ASSERT_EQ(signatures.size(), 2u);
  ASSERT_EQ(signatures[0]["chain"].size(), 1u);
  EXPECT_EQ(signatures[0]["chain"][0]["subject"], "CN=imagegate Unrelated Signer");
  ASSERT_EQ(signatures[1]["chain"].size(), 2u);
  EXPECT_EQ(signatures[1]["chain"][0]["subject"], "CN=imagegate Test Code Signing");
  EXPECT_EQ(signatures[1]["chain"][1]["issuer"], "CN=imagegate Test Root CA");
  EXPECT_EQ(signatures[1]["chain"][0]["role"], "signer");
  EXPECT_EQ(signatures[1]["chain"][1]["role"], "ca");
  EXPECT_EQ(signatures[1]["chain"][0]["der"].get<std::string>().size(), 2 * ReadFixture("pki/leaf.der").size());
  // The unsigned image is the signed one's contents: its digests are the same entries.
  EXPECT_EQ(document["files"][1]["signatures"].size(), 0u);
  EXPECT_EQ(document["files"][1]["authenticode"], document["files"][0]["authenticode"]);
  EXPECT_EQ(document["entry_count"], 3 + 3 * 4);
}

TEST_F(BlockersFiles, RefusesUnusableFilesAndOptions) {
  const std::string notImage = WriteScratchFile("notes.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string time, owner;
    const char* reason;
  };
  const Case cases[] = {
      {"missing file", {"/nonexistent/image.efi"}, "", "", "/nonexistent/image.efi: No such file or directory"},
      {"not an image", {notImage}, "", "", "not a PE32 or PE32+ image"},
      {"a certificate", {FixturePath("pki/leaf.der")}, "", "", "pki/leaf.der: is an X.509 certificate, not an EFI image"},
      {"an update", {FixturePath("impact/dbx-revoke-other.auth")}, "", "",
       "is a signed EFI_VARIABLE_AUTHENTICATION_2 update, not an EFI image"},
      {"TE image", {FixturePath("te/no-debug-x64.te")}, "", "", "a TE image carries no signature"},
      {"bad time", {FixturePath("signed/leaf-sha256.efi")}, "2027-13-01", "", "--time"},
      {"bad owner", {FixturePath("signed/leaf-sha256.efi")}, "", "not-a-guid", "--owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockersOptions options;
    options.files = c.files;
    options.time = c.time;
    options.owner = c.owner;
    const CommandRun run = Blockers(options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace imagegate::testing
