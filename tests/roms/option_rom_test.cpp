// SPDX-License-Identifier: MIT
// The ROM walk over real iPXE ROMs and the committed small ROMs, and a table of malformed ROMs,
// each refused with the byte offset of its fault.
#include "platform/inputs/option_rom.hpp"

#include <gtest/gtest.h>

#include "rom_test_support.hpp"

namespace imagegate::testing {
namespace {

// Passes the ROM as a pointer and length, so the reader sees just the bytes of the vector and a
// shortened copy acts as a truncated file. Success fills images; a refusal leaves its text in
// error, which the malformed cases below compare.
bool Read(const Bytes& rom, std::vector<RomImage>* images, std::string* error) {
  return ReadOptionRom(rom.data(), rom.size(), images, error);
}

TEST(OptionRom, WalksTheLegacyAndEfiImagesOfRealRoms) {
  // Read from the packaged files with an independent one-off script; the EFI image of each
  // starts 0x38 into its ROM image and fills it.
  struct Expected {
    const char* file;
    uint16_t vendor, device;
    // The EFI offset doubles as the expected length of the legacy image, which starts at 0 and
    // ends where the EFI image begins. Lengths are in 512-byte blocks: 341 blocks are 174592
    // bytes, and less the 0x38 bytes ahead of the EFI image 174536 remain.
    size_t efiOffset, efiBlocks;
  };
  const Expected expected[] = {
      {"efi-e1000.rom", 0x8086, 0x100E, 0x12600, 341},
      {"efi-rtl8139.rom", 0x10EC, 0x8139, 0x12800, 340},
      {"efi-virtio.rom", 0x1AF4, 0x1041, 0x12800, 339},
  };
  // Listing the package first puts the hint to run scripts/bootstrap ahead of the read failures
  // that a missing package would cause in the loop below.
  std::vector<std::string> roms = IpxeRoms();
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.file);
    const Bytes rom = ReadFile(std::string(IMAGEGATE_IPXE_ROMS_DIR) + "/" + e.file);
    std::vector<RomImage> images;
    std::string error;
    ASSERT_TRUE(Read(rom, &images, &error)) << error;
    ASSERT_EQ(images.size(), 2U);
    const RomImage& legacy = images[0];
    EXPECT_EQ(legacy.offset, 0U);
    EXPECT_EQ(legacy.length, e.efiOffset);
    EXPECT_EQ(legacy.codeType, ROM_CODE_TYPE_LEGACY);
    EXPECT_FALSE(legacy.efi);
    EXPECT_FALSE(legacy.last);
    const RomImage& efi = images[1];
    EXPECT_EQ(efi.offset, e.efiOffset);
    EXPECT_EQ(efi.length, e.efiBlocks * 512);
    EXPECT_EQ(efi.vendorId, e.vendor);
    EXPECT_EQ(efi.deviceId, e.device);
    EXPECT_EQ(efi.classCode, 0x020000U);  // network controller, Ethernet
    EXPECT_TRUE(efi.efi);
    EXPECT_TRUE(efi.last);
    EXPECT_EQ(efi.efiImage.machineType, 0x8664);
    EXPECT_EQ(efi.efiImage.subsystem, 11);  // boot-service driver
    EXPECT_EQ(efi.efiImage.compressionType, ROM_UNCOMPRESSED);
    EXPECT_EQ(efi.efiImage.imageStart, e.efiOffset + 0x38);
    EXPECT_EQ(efi.efiImage.imageSize, e.efiBlocks * 512 - 0x38);
    // imageStart counts from the start of the file, not of its ROM image, so it indexes rom
    // directly: 0x12600 + 0x38 = 0x12638 for the first entry.
    EXPECT_EQ(rom[efi.efiImage.imageStart], 'M');
    EXPECT_EQ(rom[efi.efiImage.imageStart + 1], 'Z');
  }
  // Every EFI ROM of the package reads.
  for (const std::string& path : roms) {
    SCOPED_TRACE(path);
    const Bytes rom = ReadFile(path);
    std::vector<RomImage> images;
    std::string error;
    EXPECT_TRUE(Read(rom, &images, &error)) << error;
  }
}

TEST(OptionRom, ReadsTheCommittedRomsAndIgnoresBytesAfterTheLastImage) {
  Bytes rom = ReadFixture("roms/tiny.rom");
  rom.insert(rom.end(), 4096, 0xFF);  // a decode window larger than the images, as sysfs shows it
  std::vector<RomImage> images;
  std::string error;
  ASSERT_TRUE(Read(rom, &images, &error)) << error;
  ASSERT_EQ(images.size(), 2U);
  EXPECT_EQ(images[1].offset, 0x200U);
  EXPECT_EQ(images[1].vendorId, 0x8086);
  EXPECT_EQ(images[1].efiImage.subsystem, 10);  // an application, as tiny-x64.efi is
  EXPECT_EQ(images[1].efiImage.imageStart, 0x240U);
  const Bytes tiny = ReadFixture("images/tiny-x64.efi");
  // Compares as many bytes as tiny-x64.efi has, starting at 0x240, so padding that fills up the
  // last block does not matter.
  EXPECT_TRUE(std::equal(tiny.begin(), tiny.end(), rom.begin() + 0x240));

  // The vector still holds the two images of the first read. The check at index 1 therefore also
  // needs a read to replace earlier results, since appending would leave the uncompressed image
  // there.
  ASSERT_TRUE(Read(ReadFixture("roms/tiny-signed-compressed.rom"), &images, &error)) << error;
  EXPECT_EQ(images[1].efiImage.compressionType, ROM_EFI_COMPRESSED);
}

// The EFI image ends where the initialization size ends: bytes up to the image length are part of
// the ROM image, not of the EFI image.
TEST(OptionRom, TheEfiImageEndsAtTheInitializationSize) {
  Bytes rom = ReadFixture("roms/tiny.rom");  // EFI image at 0x200: 5 blocks initialized of 5
  rom.insert(rom.end(), 512, 0xFF);
  PutU16(rom, 0x200 + 0x1C + 0x10, 6);  // the image length, one block past the initialized ones
  std::vector<RomImage> images;
  std::string error;
  ASSERT_TRUE(Read(rom, &images, &error)) << error;
  ASSERT_EQ(images.size(), 2U);
  EXPECT_EQ(images[1].length, 6U * 512);
  EXPECT_EQ(images[1].efiImage.initializationSize, 5);
  EXPECT_EQ(images[1].efiImage.imageStart, 0x240U);
  EXPECT_EQ(images[1].efiImage.imageSize, 5U * 512 - 0x40);
}

// Bit 7 of the indicator marks the last image; the other bits say nothing about it.
TEST(OptionRom, OnlyBitSevenOfTheIndicatorMarksTheLastImage) {
  constexpr size_t LEGACY_INDICATOR = 0x1C + 0x15;
  constexpr size_t EFI_INDICATOR = 0x200 + 0x1C + 0x15;
  struct Case {
    uint8_t legacy, efi;
    size_t images;  // 0: refused, the file ending after an unmarked image
  };
  const Case cases[] = {
      {0x00, 0x80, 2}, {0x7F, 0x80, 2}, {0x01, 0xFF, 2}, {0x40, 0x81, 2},
      {0x80, 0x00, 1}, {0xFF, 0x00, 1}, {0x00, 0x7F, 0}, {0x00, 0x01, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "indicators " << int{c.legacy} << ", " << int{c.efi});
    Bytes rom = ReadFixture("roms/tiny.rom");
    rom[LEGACY_INDICATOR] = c.legacy;
    rom[EFI_INDICATOR] = c.efi;
    std::vector<RomImage> images;
    std::string error;
    ASSERT_EQ(Read(rom, &images, &error), c.images != 0) << error;
    if (c.images == 0) {
      EXPECT_EQ(error, "offset 0xC00: the file ends after an image that is not marked as the last");
      continue;
    }
    ASSERT_EQ(images.size(), c.images);
    EXPECT_TRUE(images.back().last);
    if (c.images == 2) {
      EXPECT_FALSE(images[0].last);
    }
  }
}

TEST(OptionRom, RefusesMalformedRomsNamingTheOffset) {
  const Bytes good = ReadFixture("roms/tiny.rom");  // legacy image at 0, EFI image at 0x200
  // Each call edits its own copy, so a case carries one kind of damage and good stays intact for
  // the cases after it.
  const auto edited = [&](auto edit) {
    Bytes rom = good;
    edit(rom);
    return rom;
  };
  struct Case {
    const char* name;
    Bytes rom;
    std::string message;
  };
  // The length fields count 512-byte blocks: 0x100 at 0x2C claims 131072 bytes and 0x40 at 0x202
  // claims 32768, against a file of 3072. An EFI image offset is relative to its ROM image and
  // must fall between the 26-byte header and the initialization size, so 0x10 is too low and
  // 0x1400 too high.
  const Case cases[] = {
      {"an empty file", {}, "offset 0x0: the file is empty"},
      {"a header cut short", Bytes(good.begin(), good.begin() + 0x19),
       "offset 0x0: 25 bytes are too few for a ROM image header (26 bytes)"},
      {"no 0xAA55", edited([](Bytes& r) { r[0] = 0; }), "offset 0x0: no ROM image signature 0xAA55 (found 0xAA00)"},
      {"a PCI data pointer past the file", edited([](Bytes& r) { PutU16(r, 0x18, 0xFFF0); }),
       "offset 0x18: the PCI data structure at 0xFFF0 in the image runs past the end of the file"},
      {"no PCIR", edited([](Bytes& r) { r[0x1C] = 'X'; }), "offset 0x1C: no PCI data structure signature \"PCIR\""},
      {"an image length of 0", edited([](Bytes& r) { PutU16(r, 0x1C + 0x10, 0); }),
       "offset 0x2C: the image length is 0"},
      {"an image longer than the file", edited([](Bytes& r) { PutU16(r, 0x1C + 0x10, 0x100); }),
       "offset 0x2C: the image is 131072 bytes long, but only"},
      // The legacy image's PCI data pointer moved to the EFI image's, which says one block.
      {"PCI data outside its image",
       edited([](Bytes& r) {
         PutU16(r, 0x18, 0x21C);
         // The length matters as much as the pointer: with five blocks the image would reach 0xA00
         // and contain 0x21C, while one block ends at 0x200 and leaves the structure outside.
         PutU16(r, 0x21C + 0x10, 1);
       }),
       "offset 0x18: the PCI data structure lies outside its image"},
      {"an EFI image without 0x0EF1", edited([](Bytes& r) { PutU16(r, 0x204, 0); }),
       "offset 0x204: an image of code type 3 has EFI signature 0x0, not 0xEF1"},
      {"an initialization size over the image", edited([](Bytes& r) { PutU16(r, 0x202, 0x40); }),
       "offset 0x202: the initialization size (32768 bytes) exceeds the image length"},
      {"an EFI image offset past the initialization size", edited([](Bytes& r) { PutU16(r, 0x216, 0x1400); }),
       "offset 0x216: the EFI image offset 0x1400 lies outside"},
      {"an EFI image offset inside the header", edited([](Bytes& r) { PutU16(r, 0x216, 0x10); }),
       "offset 0x216: the EFI image offset 0x10 lies outside"},
      {"the last image unmarked", edited([](Bytes& r) { r[0x200 + 0x1C + 0x15] = 0; }),
       "the file ends after an image that is not marked as the last"},
      {"a second image missing", Bytes(good.begin(), good.begin() + 0x200),
       "offset 0x200: the file ends after an image that is not marked as the last"},
      {"garbage after an unmarked image", edited([](Bytes& r) { r[0x200] = 0x4D; }),
       "offset 0x200: no ROM image signature 0xAA55"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RomImage> images;
    std::string error;
    EXPECT_FALSE(Read(c.rom, &images, &error));
    // A substring match, because several expected messages stop before the part that depends on
    // the fixture's size.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace imagegate::testing
