// SPDX-License-Identifier: MIT
// `imagegate verify` over ROM files: each EFI image judged by the driver as an option ROM, a
// compressed one after decompression, legacy images listed as not run, and malformed ROMs
// refused as inputs with the offset of the fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "rom_test_support.hpp"
#include "tool/commands/verify_command.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::json;

VerifyRun Verify(VerifyOptions options) {
  options.jobs = 1;
  return RunVerifyHere(options);
}

VerifyOptions RomOptions(const std::string& rom) {
  VerifyOptions options;
  options.paths = {FixturePath("roms/" + rom)};
  options.db = {FixturePath("pki/root.der")};
  options.policy = "option-rom=4";  // refuse an option ROM that fails verification
  return options;
}

TEST(VerifyRom, JudgesEachEfiImageAsAnOptionRom) {
  struct Case {
    const char* rom;
    int status;
    const char* verdict;  // of the EFI image, the second of each ROM
  };
  const Case cases[] = {
      {"tiny.rom", 1,
       "uncompressed): refused (Access Denied): no signature, and the image's digest is not in db (\"Image is unsigned "
       "or Certificate is invalid!\"); unsigned; x64"},
      {"tiny-signed.rom", 0,
       "uncompressed): allowed: a signature is verified by a db certificate (db entry at offset 0x1C"},
      {"tiny-signed-compressed.rom", 0,
       "EFI compressed): allowed: a signature is verified by a db certificate (db entry at offset 0x1C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rom);
    const VerifyRun run = Verify(RomOptions(c.rom));
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string path = FixturePath(std::string("roms/") + c.rom);
    EXPECT_NE(run.out.find(path + " (image 1 at 0x0, 8086:100E, legacy x86): not run by UEFI firmware: a legacy "
                                  "x86 image\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(path + " (image 2 at 0x200, 8086:100E, EFI x64, " + c.verdict), std::string::npos)
        << run.out;
  }
}

TEST(VerifyRom, ReportsTheRomFieldsAndTheOptionRomPathInJson) {
  VerifyOptions options = RomOptions("tiny.rom");
  options.json = true;
  const VerifyRun run = Verify(options);
  ASSERT_EQ(run.status, 1) << run.err;
  const json document = json::parse(run.out);
  const json& rom = document["images"][0];
  EXPECT_EQ(rom["origin"], "option-rom");
  EXPECT_EQ(rom["allowed"], false);
  ASSERT_EQ(rom["rom_images"].size(), 2U);
  EXPECT_TRUE(rom["rom_images"][0]["allowed"].is_null());
  const json& efi = rom["rom_images"][1];
  EXPECT_EQ(efi["status"], "EFI_ACCESS_DENIED");
  EXPECT_EQ(efi["rom_image"]["vendor_id"], "8086");
  EXPECT_EQ(efi["rom_image"]["device_id"], "100E");
  EXPECT_EQ(efi["rom_image"]["class_code"], "020000");
  EXPECT_EQ(efi["rom_image"]["efi"]["machine"], "x64");
  EXPECT_EQ(efi["size"], 0xA00 - 0x40);  // the EFI image up to the end of its initialization size
  // The driver was given the path of a PCI device's option ROM, with the ROM image's place in the ROM.
  EXPECT_EQ(efi["execution_info"][0]["device_path"]["text"], "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x2,0x0)/Offset(0x200,0xBFF)");

  // --origin chooses another origin for the ROM's images.
  options.origin = "fixed";
  const json fixed = json::parse(Verify(options).out);
  EXPECT_EQ(fixed["images"][0]["origin"], "fixed");
  EXPECT_EQ(fixed["images"][0]["rom_images"][1]["execution_info"][0]["device_path"]["text"].get<std::string>().find(
                "Offset("),
            std::string::npos);
}

// The file is refused when any EFI image of it is refused, wherever that image stands.
TEST(VerifyRom, AFileIsRefusedWhenAnyOfItsEfiImagesIs) {
  // The EFI image of each ROM (at 0x200), the first of the pair unmarked as the last.
  const auto efiImage = [](const char* rom, bool last) {
    Bytes bytes = ReadFixture(std::string("roms/") + rom);
    bytes.erase(bytes.begin(), bytes.begin() + 0x200);
    bytes[0x1C + 0x15] = last ? 0x80 : 0x00;
    return bytes;
  };
  struct Case {
    const char* first;
    const char* second;
    int status;
    const char* summary;
  };
  const Case cases[] = {
      {"tiny.rom", "tiny-signed.rom", 1, "1 image: 0 allowed, 1 refused\n"},
      {"tiny-signed.rom", "tiny.rom", 1, "1 image: 0 allowed, 1 refused\n"},
      {"tiny-signed.rom", "tiny-signed.rom", 0, "1 image: 1 allowed, 0 refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    Bytes rom = efiImage(c.first, false);
    const Bytes second = efiImage(c.second, true);
    rom.insert(rom.end(), second.begin(), second.end());
    VerifyOptions options = RomOptions("tiny.rom");
    options.paths = {WriteScratchFile("pair.rom", rom)};
    const VerifyRun text = Verify(options);
    EXPECT_EQ(text.status, c.status) << text.err;
    EXPECT_NE(text.out.find(c.summary), std::string::npos) << text.out;
    options.json = true;
    const VerifyRun run = Verify(options);
    const json document = json::parse(run.out);
    const json& file = document["images"][0];
    ASSERT_EQ(file["rom_images"].size(), 2U);
    EXPECT_EQ(file["allowed"], c.status == 0);
  }
}

TEST(VerifyRom, NamesAMalformedRomAsAPathNotRead) {
  const Bytes tiny = ReadFixture("roms/tiny.rom");
  Bytes badStream = ReadFixture("roms/tiny-signed-compressed.rom");
  PutU16(badStream, 0x240 + 6, 0x0200);  // an original size of 32 MiB and more: over the ceiling
  const struct {
    const char* name;
    Bytes rom;
    std::string message;
  } cases[] = {
      {"cut-short.rom", Bytes(tiny.begin(), tiny.begin() + 0x300),
       ": offset 0x22C: the image is 2560 bytes long, but only 256 bytes remain in the file"},
      {"bad-stream.rom", badStream,
       ": the compressed EFI image at 0x200 cannot be decompressed: offset 0x244: the original size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyOptions options;
    options.paths = {WriteScratchFile(c.name, c.rom)};
    const VerifyRun run = Verify(options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "0 images: 0 allowed, 0 refused, 1 path not read\n");
    EXPECT_NE(run.err.find("imagegate verify: " + options.paths[0] + c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace imagegate::testing
