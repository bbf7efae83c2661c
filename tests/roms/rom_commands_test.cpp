// SPDX-License-Identifier: MIT
// `digest`, `blockers`, `impact`, `verify` and `roms` over PCI expansion ROMs: each EFI image
// taken as the firmware would load it (decompressed first), the others listed as not run, ROM
// files found in folders, and `roms` reading the devices of a copy of a sysfs tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tool/commands/blockers_command.hpp"
#include "tool/commands/digest_command.hpp"
#include "tool/commands/impact_command.hpp"
#include "rom_test_support.hpp"
#include "tool/commands/roms_command.hpp"
#include "tool/commands/verify_command.hpp"
#include "platform/loader/machine_types.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::json;

// What a command returned and printed. In these tests status 0 means nothing was refused, 1 that
// an image is or would be refused, and 2 that some input could not be read. The two streams stay
// apart because the tests check which one a fault lands in: digest names a bad file in err, while
// roms lists a bad device in out.
struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// The commands print a file under the path they were given, so the tests use this same string both
// as input and to build the expected lines.
std::string Rom(const std::string& name) { return FixturePath("roms/" + name); }

// Runs without a driver, unlike the two helpers below, since a digest involves no verdict.
CommandRun Digest(std::vector<std::string> files, bool asJson = false) {
  DigestOptions options;
  options.files = std::move(files);
  options.json = asJson;
  std::ostringstream out, err;
  const int status = RunDigest(options, out, err);
  return {status, out.str(), err.str()};
}

CommandRun Roms(RomsOptions options) {
  std::ostringstream out, err;
  const int status = RunRoms(options, DriverUnderTest(), out, err);
  return {status, out.str(), err.str()};
}

CommandRun Impact(ImpactOptions options) {
  std::ostringstream out, err;
  const int status = RunImpact(options, DriverUnderTest(), out, err);
  return {status, out.str(), err.str()};
}

// The temporary stream closes at the end of the statement, so the file is complete when a command
// reads it. Text goes out at its full string length, zero bytes included, which the variable
// written by AddEfivars depends on. The parent folder must exist already.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A copy of the sysfs tree of PCI devices, as the tests give --sysfs.
class SysfsCopy {
 public:
  // The tree has a fixed place in the scratch directory, and creating it does not empty one that
  // is already there. A test that builds several trees in turn must remove each before the next.
  SysfsCopy() : root_(ScratchDirectory() / "sys") { std::filesystem::create_directories(Devices()); }

  std::filesystem::path Devices() const { return root_ / "bus/pci/devices"; }
  std::string Root() const { return root_.string(); }

  // A device with its ids and class as the kernel prints them, and a ROM when rom is given.
  std::filesystem::path AddDevice(const std::string& address, const std::optional<Bytes>& rom,
                                  const std::string& classText = "0x020000\n") {
    // The folder name is the device's address, which the commands print back. Vendor and device
    // are the same for each device and match the 8086:100E of the small ROMs; only the class text
    // and the ROM vary.
    const std::filesystem::path directory = Devices() / address;
    std::filesystem::create_directories(directory);
    WriteText(directory / "vendor", "0x8086\n");
    WriteText(directory / "device", "0x100e\n");
    WriteText(directory / "class", classText);
    // No value and an empty value differ: std::nullopt leaves out the rom file, and the device is
    // not listed, while empty Bytes create a file of zero length, which is reported as a ROM that
    // cannot be read.
    if (rom) {
      std::ofstream file(directory / "rom", std::ios::binary);
      file.write(reinterpret_cast<const char*>(rom->data()), static_cast<std::streamsize>(rom->size()));
    }
    // Returned so that a test can look into the device's folder, delete it or expect its path in a
    // message.
    return directory;
  }

  // The machine's variables under firmware/efi/efivars: the test PKI's root in db, Secure Boot on, and a
  // "SecureBootSetup" whose option-ROM policy refuses what fails verification.
  void AddEfivars() const {
    const std::filesystem::path efivars = root_ / "firmware/efi/efivars";
    std::filesystem::create_directories(efivars);
    for (const char* name : {"db-d719b2cb-3d3a-4596-a3bc-dad00e67656f", "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"}) {
      std::filesystem::copy_file(FixturePath(std::string("efivars/machine/") + name), efivars / name);
    }
    // The length of 11 is needed because the literal contains zero bytes: built from the pointer
    // alone, the string would end after the first byte. An efivarfs file starts with four bytes of
    // attributes, which leaves seven bytes of data here.
    WriteText(efivars / "SecureBootSetup-7b59104a-c00d-4158-87ff-f04d6396a915",
              std::string("\x07\x00\x00\x00\x01\x01\x01\x01\x04\x04\x04", 11));
  }

 private:
  std::filesystem::path root_;
};

using RomCommands = ScratchFiles;

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The test ROM with the machine of its EFI image's ROM header and of the image's own PE header.
Bytes TinyRomForMachines(uint16_t romMachine, uint16_t peMachine) {
  Bytes rom = ReadFixture("roms/tiny.rom");
  constexpr size_t EFI_ROM_IMAGE = 0x200;
  PutU16(rom, EFI_ROM_IMAGE + 0x0A, romMachine);
  const size_t image = EFI_ROM_IMAGE + (rom[EFI_ROM_IMAGE + 0x16] | rom[EFI_ROM_IMAGE + 0x17] << 8);
  const size_t peHeader = image + (rom[image + 0x3C] | rom[image + 0x3D] << 8);  // e_lfanew, below 64 KiB here
  PutU16(rom, peHeader + 4, peMachine);
  return rom;
}

// The test ROM cut to its legacy image, marked as the last.
Bytes LegacyOnlyRom() {
  Bytes rom = ReadFixture("roms/tiny.rom");
  rom[(rom[0x18] | rom[0x19] << 8) + 0x15] |= 0x80;
  rom.resize(0x200);
  return rom;
}

const std::string POLICY_NOTE =
    "the option-ROM policy in force lets option ROMs run unchecked (the default without a \"SecureBootSetup\"); "
    "--policy option-rom=4 judges them as a firmware that checks them would";

// verify, roms and impact say once, on standard error or in the document's notes, that the ROMs
// they ran were judged under an option-ROM policy that does not check them; not when the policy
// checks them, nor when no EFI image of a ROM was judged.
TEST_F(RomCommands, EachCommandNotesOnceARomPolicyThatChecksNothing) {
  struct Case {
    const char* name;
    std::string policy;
    std::vector<Bytes> roms;
    bool noted;
    const char* impactMachine;  // impact takes the policy from the machine's variables, or is not run
  };
  const char* noSetup = "impact/machine";  // no "SecureBootSetup"
  const char* verifying = "sysfs/firmware/efi/efivars";  // one that verifies option ROMs
  const Case cases[] = {
      {"default policy", "", {ReadFixture("roms/tiny.rom"), ReadFixture("roms/tiny-signed.rom")}, true, noSetup},
      {"a policy that verifies", "option-rom=4", {ReadFixture("roms/tiny.rom")}, false, verifying},
      {"an explicit policy of 0", "option-rom=0", {ReadFixture("roms/tiny.rom")}, true, nullptr},
      {"only a legacy image", "", {LegacyOnlyRom()}, false, noSetup},
      {"only an ia32 ROM header", "", {TinyRomForMachines(0x014C, 0x8664)}, false, noSetup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    SysfsCopy sysfs;
    for (size_t index = 0; index < c.roms.size(); ++index) {
      paths.push_back(WriteScratchFile("card" + std::to_string(index) + ".rom", c.roms[index]));
      sysfs.AddDevice("0000:00:0" + std::to_string(index + 3) + ".0", c.roms[index]);
    }
    const size_t expected = c.noted ? 1 : 0;
    for (const bool asJson : {false, true}) {
      SCOPED_TRACE(asJson ? "json" : "text");
      VerifyOptions verify;
      verify.paths = paths;
      verify.policy = c.policy;
      verify.json = asJson;
      verify.jobs = 2;  // the note comes back from the worker processes
      const VerifyRun verifyRun = RunVerifyHere(verify);
      RomsOptions roms;
      roms.sysfs = sysfs.Root();
      roms.verify.policy = c.policy;
      roms.verify.json = asJson;
      const CommandRun romsRun = Roms(roms);
      std::vector<std::pair<std::string, CommandRun>> runs = {
          {"verify", {verifyRun.status, verifyRun.out, verifyRun.err}}, {"roms", romsRun}};
      if (c.impactMachine != nullptr) {
        ImpactOptions impact;
        impact.update = FixturePath("efivars/dbx-digests.esl");
        impact.kekCheck = false;
        impact.efivars = FixturePath(c.impactMachine);
        impact.paths = paths;
        impact.json = asJson;
        runs.emplace_back("impact", Impact(impact));
      }
      for (const auto& [command, run] : runs) {
        SCOPED_TRACE(command);
        ASSERT_NE(run.status, 2) << run.err;
        if (asJson) {
          EXPECT_EQ(json::parse(run.out)["notes"], c.noted ? json::array({POLICY_NOTE}) : json::array());
          EXPECT_EQ(run.err.find(POLICY_NOTE), std::string::npos) << run.err;
        } else {
          EXPECT_EQ(Occurrences(run.err, "imagegate " + command + ": " + POLICY_NOTE + "\n"), expected)
              << run.err;
          EXPECT_EQ(run.out.find(POLICY_NOTE), std::string::npos) << run.out;
        }
      }
    }
    std::filesystem::remove_all(sysfs.Root());
  }
}

// A ROM file or device none of whose images this machine runs is counted as not run, apart from
// those allowed and refused, whatever the policy; one with an image that runs is not.
TEST_F(RomCommands, ARomWithNoImageThatRunsHereIsCountedAsNotRun) {
  Bytes undefinedCompression = ReadFixture("roms/tiny.rom");
  PutU16(undefinedCompression, 0x200 + 0x0C, 7);
  struct Case {
    const char* name;
    Bytes rom;
    bool runs;
  };
  const Case cases[] = {
      {"only a legacy image", LegacyOnlyRom(), false},
      {"an EFI image of an undefined compression type", undefinedCompression, false},
      {"an EFI image whose ROM header says ia32", TinyRomForMachines(0x014C, 0x014C), false},
      {"an EFI image whose ROM header says arm64", TinyRomForMachines(0xAA64, 0x8664), false},
      {"an EFI x64 image", ReadFixture("roms/tiny.rom"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteScratchFile("card.rom", c.rom);
    VerifyOptions verify;
    verify.paths = {path};
    verify.jobs = 1;
    VerifyRun text = RunVerifyHere(verify);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(c.runs ? "\n1 image: 1 allowed, 0 refused\n" : "\n1 image: 0 allowed, 0 refused, 1 not run\n"),
              std::string::npos)
        << text.out;
    verify.json = true;
    const json document = json::parse(RunVerifyHere(verify).out);
    EXPECT_EQ(document["images"][0]["allowed"], c.runs ? json(true) : json(nullptr));
    EXPECT_EQ(document["summary"]["not_run"], c.runs ? 0 : 1);
    EXPECT_EQ(document["summary"]["allowed"], c.runs ? 1 : 0);

    SysfsCopy sysfs;
    sysfs.AddDevice("0000:00:03.0", c.rom);
    RomsOptions roms;
    roms.sysfs = sysfs.Root();
    roms.verify.policy = "option-rom=4";  // would refuse the unsigned EFI image that runs
    const CommandRun romsText = Roms(roms);
    EXPECT_EQ(romsText.status, c.runs ? 1 : 0) << romsText.err;
    EXPECT_NE(romsText.out.find(c.runs ? "1 device with a ROM: 0 allowed, 1 refused, 0 not read or judged\n"
                                       : "1 device with a ROM: 0 allowed, 0 refused, 1 not run, 0 not read or judged\n"),
              std::string::npos)
        << romsText.out;
    roms.verify.json = true;
    const json romsDocument = json::parse(Roms(roms).out);
    EXPECT_EQ(romsDocument["devices"][0]["allowed"], c.runs ? json(false) : json(nullptr));
    EXPECT_EQ(romsDocument["summary"]["not_run"], c.runs ? 0 : 1);
    std::filesystem::remove_all(sysfs.Root());
  }
}

// The ROM header decides whether the PCI bus driver starts an EFI image here; the image's own PE
// header whether the driver loads it. Headers that disagree are named on the image.
TEST_F(RomCommands, TheRomHeaderDecidesWhetherAnImageStartsAndThePeHeaderHowItIsJudged) {
  struct Case {
    uint16_t romMachine, peMachine;
    const char* verdict;   // after the image's label
    const char* mismatch;  // in the JSON record, or null
  };
  const Case cases[] = {
      {0x8664, 0x8664, "x64, uncompressed): refused (Access Denied): no signature, and the image's digest is not in db "
                       "(\"Image is unsigned or Certificate is invalid!\"); unsigned; x64\n",
       nullptr},
      {0x014C, 0x8664, "ia32, uncompressed): not run on this machine: the ROM header says ia32, the PE header says x64\n",
       "the ROM header says ia32, the PE header says x64"},
      {0x014C, 0x014C, "ia32, uncompressed): not run on this machine: its ROM header is for ia32 (0x14C)\n", nullptr},
      {0xAA64, 0xAA64, "arm64, uncompressed): not run on this machine: its ROM header is for arm64 (0xAA64)\n", nullptr},
      // Started as x64, the IA32 image is judged by the driver like any IA32 image.
      {0x8664, 0x014C, "x64, uncompressed): refused (Access Denied): no signature, and the image's digest is not in db "
                       "(\"Image is unsigned or Certificate is invalid!\"); unsigned; ia32; the ROM header says x64, "
                       "the PE header says ia32\n",
       "the ROM header says x64, the PE header says ia32"},
      // EBC runs on this machine through its interpreter.
      {0x0EBC, 0x8664, "ebc, uncompressed): refused (Access Denied): no signature, and the image's digest is not in db "
                       "(\"Image is unsigned or Certificate is invalid!\"); unsigned; x64; the ROM header says ebc, "
                       "the PE header says x64\n",
       "the ROM header says ebc, the PE header says x64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(MachineText(c.romMachine) + " in the ROM header, " + MachineText(c.peMachine) + " in the PE header");
    const std::string path = WriteScratchFile("card.rom", TinyRomForMachines(c.romMachine, c.peMachine));
    VerifyOptions verify;
    verify.paths = {path};
    verify.policy = "option-rom=4";
    verify.jobs = 1;
    const VerifyRun text = RunVerifyHere(verify);
    EXPECT_NE(text.out.find(path + " (image 2 at 0x200, 8086:100E, EFI " + c.verdict), std::string::npos) << text.out;
    verify.json = true;
    const json image = json::parse(RunVerifyHere(verify).out)["images"][0]["rom_images"][1];
    EXPECT_EQ(image.value("machine_mismatch", json(nullptr)), c.mismatch ? json(c.mismatch) : json(nullptr));

    // digest and impact list an image that is not started among the images not run.
    const bool started = std::string(c.verdict).find("not run") == std::string::npos;
    const json digest = json::parse(Digest({path}, true).out)["files"][0]["rom_images"][1];
    EXPECT_EQ(digest.contains("digest"), started) << digest;
    EXPECT_EQ(digest.value("machine_mismatch", json(nullptr)), c.mismatch ? json(c.mismatch) : json(nullptr));
    ImpactOptions impact;
    impact.update = FixturePath("efivars/dbx-digests.esl");
    impact.kekCheck = false;
    impact.efivars = FixturePath("impact/machine");
    impact.paths = {path};
    impact.json = true;
    const json impactDocument = json::parse(Impact(impact).out);
    EXPECT_EQ(impactDocument["images"].size(), started ? 1U : 0U);
    EXPECT_EQ(impactDocument["not_run"].size(), started ? 1U : 2U);
    const json& record = started ? impactDocument["images"][0] : impactDocument["not_run"][1];
    EXPECT_EQ(record.value("machine_mismatch", json(nullptr)), c.mismatch ? json(c.mismatch) : json(nullptr));
  }
}

// The machine of an EFI image's ROM header is named as verify names an image's machine.
TEST_F(RomCommands, LabelsNameTheRomHeadersMachineAsVerifyNamesMachines) {
  const Bytes tiny = ReadFixture("roms/tiny.rom");
  constexpr size_t EFI_IMAGE_MACHINE = 0x200 + 0xA;  // image 2's EfiMachineType
  const std::pair<uint16_t, const char*> cases[] = {{0xAA64, "arm64"}, {0x014C, "ia32"}, {0x0EBC, "ebc"}};
  for (const auto& [machine, name] : cases) {
    Bytes rom = tiny;
    PutU16(rom, EFI_IMAGE_MACHINE, machine);
    const CommandRun run = Digest({WriteScratchFile("machine.rom", rom)});
    EXPECT_NE(run.out.find(std::string("(image 2 at 0x200, 8086:100E, EFI ") + name + ", uncompressed)"),
              std::string::npos)
        << run.out;
  }
}

TEST_F(RomCommands, DigestTakesEachEfiImageAsTheFirmwareLoadsIt) {
  const CommandRun run = Digest({Rom("tiny-signed.rom"), Rom("tiny-signed-compressed.rom")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Both ROMs hold the same signed image, one of them compressed: the digest is of the image.
  std::istringstream lines(run.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 4U) << run.out;
  EXPECT_EQ(got[0], Rom("tiny-signed.rom") + " (image 1 at 0x0, 8086:100E, legacy x86): not run by UEFI firmware: "
                                             "a legacy x86 image");
  // A SHA-256 digest prints as 64 hex digits. It is taken from the first ROM's line and then
  // expected in the second's, so the test fails if the compressed bytes were hashed as they are
  // stored.
  const std::string digest = got[1].substr(0, 64);
  EXPECT_EQ(got[1], digest + "  " + Rom("tiny-signed.rom") + " (image 2 at 0x200, 8086:100E, EFI x64, uncompressed)");
  EXPECT_EQ(got[3], digest + "  " + Rom("tiny-signed-compressed.rom") +
                        " (image 2 at 0x200, 8086:100E, EFI x64, EFI compressed)");

  const json document = json::parse(Digest({Rom("tiny-signed-compressed.rom")}, true).out);
  const json& images = document["files"][0]["rom_images"];
  ASSERT_EQ(images.size(), 2U);
  EXPECT_EQ(images[0]["not_run"], "not run by UEFI firmware: a legacy x86 image");
  // A legacy image carries the reason it does not run in place of a digest, so a consumer has to
  // look for the key before reading it.
  EXPECT_FALSE(images[0].contains("digest"));
  EXPECT_EQ(images[1]["digest"], digest);
  EXPECT_EQ(images[1]["rom_image"]["efi"]["compression"], "EFI compressed");
}

TEST_F(RomCommands, DigestAndBlockersNameTheFaultOfAMalformedRom) {
  const Bytes tiny = ReadFixture("roms/tiny.rom");
  // The cut falls inside the EFI image: it starts at 0x200 and claims 2560 bytes, but a file of
  // 0x300 bytes leaves 0x300 - 0x200 = 256. The offset in the message is that of the length field,
  // 0x21C + 0x10 = 0x22C.
  const std::string cut = WriteScratchFile("cut.rom", Bytes(tiny.begin(), tiny.begin() + 0x300));
  const std::string message = cut + ": offset 0x22C: the image is 2560 bytes long, but only 256 bytes remain";
  const CommandRun digest = Digest({cut, Rom("tiny.rom")});
  // One unreadable file sets the status to 2 even though the other was digested, so the status
  // alone does not mean that out is empty.
  EXPECT_EQ(digest.status, 2);
  EXPECT_NE(digest.err.find("imagegate digest: " + message), std::string::npos) << digest.err;
  EXPECT_NE(digest.out.find(Rom("tiny.rom") + " (image 2 at 0x200"), std::string::npos) << "the other file is still digested";

  BlockersOptions options;
  options.files = {cut};
  std::ostringstream out, err;
  EXPECT_EQ(RunBlockers(options, out, err), 2);
  EXPECT_NE(err.str().find("imagegate blockers: " + message), std::string::npos) << err.str();
}

TEST_F(RomCommands, BlockersListTheEntriesOfEachEfiImage) {
  BlockersOptions options;
  options.files = {Rom("tiny-signed-compressed.rom"), Rom("tiny.rom")};
  options.json = true;
  std::ostringstream out, err;
  ASSERT_EQ(RunBlockers(options, out, err), 0) << err.str();
  const json document = json::parse(out.str());
  const json& signed_ = document["files"][0]["rom_images"];
  ASSERT_EQ(signed_.size(), 2U);
  EXPECT_EQ(signed_[0]["not_run"], "not run by UEFI firmware: a legacy x86 image");
  // The expected hash comes from the digest command run on the uncompressed ROM, which ties the
  // two commands together as well as the two forms of the image.
  EXPECT_EQ(signed_[1]["authenticode"]["sha256"], json::parse(Digest({Rom("tiny-signed.rom")}, true).out)["files"][0]
                                                      ["rom_images"][1]["digest"]);
  ASSERT_EQ(signed_[1]["signatures"].size(), 1U);
  EXPECT_EQ(signed_[1]["signatures"][0]["chain"][0]["subject"], "CN=imagegate Test Code Signing");
  EXPECT_TRUE(document["files"][1]["rom_images"][1]["signatures"].empty());
  // Three digests per EFI image; a TBS hash of each algorithm and the certificate for each
  // certificate of the signed one's chain.
  const size_t chain = signed_[1]["signatures"][0]["chain"].size();
  // The legacy images add nothing to the count. Each certificate adds three TBS hashes and itself,
  // so a chain of two would give 3 + 3 + 4 * 2 = 14 entries.
  EXPECT_EQ(document["entry_count"], 3 + 3 + 4 * chain);
}

// A folder holding a ROM file among others: each image command takes the ROM's EFI image from it
// and passes over a file that only starts like a ROM.
TEST_F(RomCommands, ImageCommandsJudgeTheEfiImagesOfARomInAFolder) {
  const std::filesystem::path folder = ScratchDirectory() / "firmware";
  std::filesystem::create_directories(folder / "card");
  const std::string rom = (folder / "card" / "nic.bin").string();
  std::filesystem::copy_file(Rom("tiny-signed.rom"), rom);
  Bytes notRom = ReadFixture("roms/tiny.rom");
  notRom[0x18] = 0x20;  // the PCI Data Structure pointer misses "PCIR"
  WriteScratchFile("firmware/notes.dat", notRom);
  const std::string efiImage = rom + " (image 2 at 0x200, 8086:100E, EFI x64, uncompressed)";

  const CommandRun digest = Digest({folder.string()});
  EXPECT_EQ(digest.status, 0) << digest.err;
  EXPECT_EQ(digest.err, "");
  const std::string sha256 = digest.out.substr(digest.out.find('\n') + 1, 64);
  EXPECT_EQ(digest.out, rom + " (image 1 at 0x0, 8086:100E, legacy x86): not run by UEFI firmware: a legacy x86 image\n" +
                            sha256 + "  " + efiImage + "\n");
  EXPECT_EQ(sha256, json::parse(Digest({Rom("tiny-signed.rom")}, true).out)["files"][0]["rom_images"][1]["digest"]);

  BlockersOptions blockers;
  blockers.files = {folder.string()};
  blockers.json = true;
  std::ostringstream out, err;
  ASSERT_EQ(RunBlockers(blockers, out, err), 0) << err.str();
  const json found = json::parse(out.str())["files"];
  ASSERT_EQ(found.size(), 1U) << found;
  EXPECT_EQ(found[0]["path"], rom);
  EXPECT_EQ(found[0]["rom_images"][1]["authenticode"]["sha256"], sha256);

  ImpactOptions impact;
  impact.update = FixturePath("impact/dbx-revoke-leaf.auth");
  impact.efivars = FixturePath("sysfs/firmware/efi/efivars");
  impact.paths = {folder.string()};
  const CommandRun impactRun = Impact(impact);
  EXPECT_EQ(impactRun.status, 1) << impactRun.err;
  EXPECT_NE(impactRun.out.find("Allowed now, refused after the update (1):\n  " + efiImage + "\n"), std::string::npos)
      << impactRun.out;
  EXPECT_EQ(impactRun.out.find("notes.dat"), std::string::npos) << impactRun.out;

  VerifyOptions verify;
  verify.paths = {folder.string()};
  verify.db = {FixturePath("pki/root.der")};
  verify.policy = "option-rom=4";
  verify.jobs = 1;
  const VerifyRun verifyRun = RunVerifyHere(verify);
  EXPECT_EQ(verifyRun.status, 0) << verifyRun.err;
  EXPECT_NE(verifyRun.out.find(efiImage + ": allowed: a signature is verified by a db certificate"), std::string::npos)
      << verifyRun.out;
  EXPECT_EQ(verifyRun.out.find("notes.dat"), std::string::npos) << verifyRun.out;
}

TEST_F(RomCommands, RomsJudgesTheDevicesOfASysfsCopy) {
  SysfsCopy sysfs;
  const Bytes tiny = ReadFixture("roms/tiny.rom");
  // Added out of address order on purpose of the check below: the report must list 03.0 before
  // 04.0 whatever order the folders were created or are read in.
  sysfs.AddDevice("0000:00:04.0", ReadFixture("roms/tiny-signed-compressed.rom"));
  const std::filesystem::path unsigned_ = sysfs.AddDevice("0000:00:03.0", tiny);
  sysfs.AddDevice("0000:00:02.0", std::nullopt);  // no ROM: not listed
  RomsOptions options;
  options.sysfs = sysfs.Root();
  // This tree has no efivars folder, so the db certificate and the option-ROM policy must come
  // from the options; the first line of the report says that no variables were used.
  options.verify.db = {FixturePath("pki/root.der")};
  options.verify.policy = "option-rom=4";

  CommandRun run = Roms(options);
  EXPECT_EQ(run.status, 1) << run.err;
  // The whole report is compared, so a change to its wording, order or totals shows up here. The
  // device at 02.0 appears neither in the list nor in the count, and the size of 3072 bytes is the
  // 512 of the legacy image plus the 2560 of the EFI image.
  EXPECT_EQ(run.out,
            "Judged without the machine's variables: no " + sysfs.Root() + "/firmware/efi/efivars\n"
            "0000:00:03.0: 8086:100E, class 020000, ROM of 3072 bytes\n"
            "  0000:00:03.0 (image 1 at 0x0, 8086:100E, legacy x86): not run by UEFI firmware: a legacy x86 image\n"
            "  0000:00:03.0 (image 2 at 0x200, 8086:100E, EFI x64, uncompressed): refused (Access Denied): no signature, "
            "and the image's digest is not in db (\"Image is unsigned or Certificate is invalid!\"); unsigned; x64\n"
            "0000:00:04.0: 8086:100E, class 020000, ROM of 3072 bytes\n"
            "  0000:00:04.0 (image 1 at 0x0, 8086:100E, legacy x86): not run by UEFI firmware: a legacy x86 image\n"
            "  0000:00:04.0 (image 2 at 0x200, 8086:100E, EFI x64, EFI compressed): allowed: a signature is verified "
            "by a db certificate (db entry at offset 0x1C, 806 bytes, CN=imagegate Test Root CA); signer CN=imagegate "
            "Test Code Signing; x64\n"
            "2 devices with a ROM: 1 allowed, 1 refused, 0 not read or judged\n");
  // A copy of the tree is only read: no enable switch is written into its ROM files.
  EXPECT_EQ(ReadFile((unsigned_ / "rom").string()), tiny);

  options.verify.json = true;
  const json document = json::parse(Roms(options).out);
  ASSERT_EQ(document["devices"].size(), 2U);
  const json& device = document["devices"][0];
  EXPECT_EQ(device["address"], "0000:00:03.0");
  EXPECT_EQ(device["vendor_id"], "8086");
  EXPECT_EQ(device["device_id"], "100E");
  EXPECT_EQ(device["class_code"], "020000");
  EXPECT_EQ(device["rom_size"], 3072);
  EXPECT_EQ(device["allowed"], false);
  // The offset node holds the first and last byte of the ROM image within the ROM, both inclusive:
  // 0x200 + 0xA00 - 1 = 0xBFF.
  EXPECT_EQ(device["rom_images"][1]["execution_info"][0]["device_path"]["text"],
            "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x2,0x0)/Offset(0x200,0xBFF)");
  EXPECT_EQ(document["summary"]["refused"], 1);

  // Without the unsigned card, everything runs.
  std::filesystem::remove_all(unsigned_);
  options.verify.json = false;
  run = Roms(options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST_F(RomCommands, RomsJudgesUnderTheVariablesOfTheTreeItReads) {
  SysfsCopy sysfs;
  sysfs.AddEfivars();
  sysfs.AddDevice("0000:00:03.0", ReadFixture("roms/tiny.rom"));
  sysfs.AddDevice("0000:00:04.0", ReadFixture("roms/tiny-signed.rom"));
  // Neither db nor policy is set: both verdicts below have to come from the variables in the tree,
  // the signed ROM allowed through its db and the unsigned one refused through its policy.
  RomsOptions options;
  options.sysfs = sysfs.Root();
  const CommandRun run = Roms(options);
  EXPECT_EQ(run.status, 1) << run.err;
  // rfind with position 0 matches only at the start of the text, so this checks that the report
  // opens with the source of its variables.
  EXPECT_EQ(run.out.rfind("Judged under the variables in " + sysfs.Root() + "/firmware/efi/efivars\n", 0), 0U) << run.out;
  EXPECT_NE(run.out.find("0000:00:03.0 (image 2 at 0x200, 8086:100E, EFI x64, uncompressed): refused"), std::string::npos);
  EXPECT_NE(run.out.find("0000:00:04.0 (image 2 at 0x200, 8086:100E, EFI x64, uncompressed): allowed: a signature"),
            std::string::npos)
      << run.out;
}

TEST_F(RomCommands, RomsListsWhatCannotBeReadAndJudgesTheRest) {
  const Bytes tiny = ReadFixture("roms/tiny.rom");
  const struct {
    const char* name;
    std::string classText;
    Bytes rom;
    std::string message;  // after the device's folder
  } cases[] = {
      {"class without 0x", "020000\n", tiny, "/class: not a hex number of at most 6 digits (0x...)"},
      {"class too long", "0x0200000\n", tiny, "/class: not a hex number of at most 6 digits (0x...)"},
      {"class empty", "", tiny, "/class: not a hex number of at most 6 digits (0x...)"},
      {"class not hex", "0x02000g\n", tiny, "/class: not a hex number of at most 6 digits (0x...)"},
      {"ROM cut short", "0x020000\n", Bytes(tiny.begin(), tiny.begin() + 0x300),
       "/rom: offset 0x22C: the image is 2560 bytes long, but only 256 bytes remain in the file"},
      {"empty ROM", "0x020000\n", Bytes(), "/rom: offset 0x0:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SysfsCopy sysfs;
    const std::filesystem::path bad = sysfs.AddDevice("0000:00:03.0", c.rom, c.classText);
    sysfs.AddDevice("0000:00:04.0", ReadFixture("roms/tiny-signed.rom"));
    RomsOptions options;
    options.sysfs = sysfs.Root();
    const CommandRun run = Roms(options);
    EXPECT_EQ(run.status, 2);
    const std::string shown = c.name == std::string("ROM cut short") || c.name == std::string("empty ROM")
                                  ? "0000:00:03.0"
                                  : bad.string();
    EXPECT_NE(run.out.find("0000:00:03.0: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(shown + c.message), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0000:00:04.0 (image 2 at 0x200, 8086:100E, EFI x64, uncompressed): allowed"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("2 devices with a ROM: 1 allowed, 0 refused, 1 not read or judged"), std::string::npos);
    std::filesystem::remove_all(sysfs.Root());
  }

  RomsOptions missing;
  missing.sysfs = (ScratchDirectory() / "no-such-sys").string();
  const CommandRun run = Roms(missing);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("imagegate roms: " + missing.sysfs + "/bus/pci/devices: No such file or directory"),
            std::string::npos)
      << run.err;

  SysfsCopy sysfs;
  sysfs.AddDevice("0000:00:04.0", ReadFixture("roms/tiny-signed.rom"));
  RomsOptions outOfRange;
  outOfRange.sysfs = sysfs.Root();
  outOfRange.verify.policy = "option-rom=9";
  const CommandRun refused = Roms(outOfRange);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_NE(refused.err.find("imagegate roms: --policy: \"option-rom=9\": a policy is a number from 0 to 5"),
            std::string::npos)
      << refused.err;
}

TEST_F(RomCommands, ImpactReportsAnUpdateThatStopsAnOptionRom) {
  ImpactOptions options;
  options.update = FixturePath("impact/dbx-revoke-leaf.auth");  // revokes the test PKI's leaf
  // The impact fixtures' machine, with an option-ROM policy that refuses what fails verification.
  options.efivars = FixturePath("sysfs/firmware/efi/efivars");
  options.paths = {Rom("tiny-signed-compressed.rom"), Rom("tiny.rom")};
  CommandRun run = Impact(options);
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string signedImage = Rom("tiny-signed-compressed.rom") + " (image 2 at 0x200, 8086:100E, EFI x64, EFI compressed)";
  EXPECT_EQ(run.out.rfind("WARNING: " + signedImage +
                              " would be refused after the update: the device's UEFI driver would not run\n",
                          0),
            0U)
      << run.out;
  // The count is 1 although two EFI images were given: the unsigned one in tiny.rom is refused
  // before the update too, so the update changes nothing for it.
  EXPECT_NE(run.out.find("Allowed now, refused after the update (1):\n  " + signedImage + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("Not run by UEFI firmware (2):\n  " + Rom("tiny-signed-compressed.rom") +
                         " (image 1 at 0x0, 8086:100E, legacy x86): not run by UEFI firmware: a legacy x86 image\n"),
            std::string::npos)
      << run.out;

  // Judged as option ROMs: without "SecureBootSetup" the driver runs them unchecked, where a
  // fixed disk's image signed by the revoked leaf would be refused.
  ImpactOptions unchecked = options;
  unchecked.efivars = FixturePath("impact/machine");
  unchecked.paths = {Rom("tiny-signed.rom")};
  unchecked.json = true;
  const json uncheckedRun = json::parse(Impact(unchecked).out);
  ASSERT_EQ(uncheckedRun["images"].size(), 1U);
  EXPECT_EQ(uncheckedRun["images"][0]["change"], "unaffected");
  EXPECT_EQ(uncheckedRun["images"][0]["after"]["reason"], "not checked");

  // --roms: the devices' ROMs, named by their sysfs files.
  SysfsCopy sysfs;
  sysfs.AddDevice("0000:00:04.0", ReadFixture("roms/tiny-signed.rom"));
  // Files in paths are judged along with the devices' ROMs, so the earlier ones are cleared to
  // leave the device's image as the only result.
  options.paths.clear();
  options.roms = true;
  options.sysfs = sysfs.Root();
  options.json = true;
  run = Impact(options);
  EXPECT_EQ(run.status, 1) << run.err;
  const json document = json::parse(run.out);
  EXPECT_EQ(document["option_rom_refused"], true);
  ASSERT_EQ(document["images"].size(), 1U);
  const json& image = document["images"][0];
  EXPECT_EQ(image["path"], sysfs.Root() + "/bus/pci/devices/0000:00:04.0/rom");
  EXPECT_EQ(image["device"], "0000:00:04.0");
  EXPECT_EQ(image["change"], "refused_after_update");
  // The update revokes the signer by the hash of its certificate's TBS part, not by the digest of
  // the image, and the report names that kind of entry as the cause.
  EXPECT_EQ(image["hits"][0]["kind"], "tbs_hash");
  EXPECT_EQ(document["not_run"].size(), 1U);

  // A malformed ROM is not judged, and the answer is "may break"; the other ROMs still are.
  const Bytes tiny = ReadFixture("roms/tiny.rom");
  const std::string cut = WriteScratchFile("cut.rom", Bytes(tiny.begin(), tiny.begin() + 0x300));
  // roms is still set, so this run takes both sources: the cut file ends up in not_judged, and the
  // single entry in images is the device's ROM.
  options.paths = {cut};
  const json withCut = json::parse(Impact(options).out);
  ASSERT_EQ(withCut["not_judged"].size(), 1U);
  EXPECT_EQ(withCut["not_judged"][0]["path"], cut);
  EXPECT_EQ(withCut["not_judged"][0]["reason"],
            "offset 0x22C: the image is 2560 bytes long, but only 256 bytes remain in the file");
  EXPECT_EQ(withCut["images"].size(), 1U);
  // The malformed file has to go before the next run, which expects status 0 and so cannot have an
  // input left unjudged.
  options.paths.clear();

  // An update that leaves the ROM running is no warning.
  options.update = FixturePath("efivars/dbx-digests.esl");
  // By convention an .esl file is a bare signature list without the signed header of an .auth
  // file, so there is no signature to check against a KEK and the check is turned off.
  options.kekCheck = false;
  run = Impact(options);
  EXPECT_EQ(run.status, 0) << run.err;
  const json unaffected = json::parse(run.out);
  EXPECT_EQ(unaffected["option_rom_refused"], false);
  EXPECT_EQ(unaffected["images"][0]["change"], "unaffected");
}

}  // namespace
}  // namespace imagegate::testing
