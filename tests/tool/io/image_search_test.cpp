// SPDX-License-Identifier: MIT
// The search for images under a directory: what it takes for an image, and the files it leaves
// open so that an image found is not opened a second time.
#include "tool/io/image_search.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

class ImageSearchTest : public ScratchFiles {};

// The inode a descriptor or a path (links followed) names.
ino_t InodeOf(int descriptor) {
  struct stat status {};
  EXPECT_EQ(fstat(descriptor, &status), 0);
  return status.st_ino;
}

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

TEST_F(ImageSearchTest, FindsPeAndTeFilesAndKeepsEachOneOpenWhenAsked) {
  const std::filesystem::path top = ScratchDirectory() / "esp";
  std::filesystem::create_directories(top / "sub");
  const std::filesystem::path pe = top / "b.efi";
  std::filesystem::copy_file(FixturePath("signed/leaf-sha256.efi"), pe);
  std::filesystem::copy_file(FixturePath("te/codeview-x64.te"), top / "sub" / "c.te");
  // Starts with "MZ" but has no PE signature where e_lfanew points; too short to be a header.
  Bytes mzOnly(256, 0);
  mzOnly[0] = 'M';
  mzOnly[1] = 'Z';
  mzOnly[0x3C] = 0x80;
  WriteScratchFile("esp/d.bin", mzOnly);
  WriteScratchFile("esp/e.txt", {'M', 'Z'});
  // A PE signature beyond the first read of the file.
  Bytes farSignature(2048, 0);
  farSignature[0] = 'M';
  farSignature[1] = 'Z';
  farSignature[0x3D] = 0x06;
  std::copy_n("PE\0\0", 4, farSignature.begin() + 0x600);
  WriteScratchFile("esp/f.efi", farSignature);
  std::filesystem::create_symlink(pe, top / "a-link.efi");
  std::filesystem::create_directory_symlink(top / "sub", top / "z-folder-link");

  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    FoundImages found;
    found.keepFilesOpen = keep;
    AddImageArgument(pe.string(), &found);
    AddImageArgument(top.string(), &found);
    const std::vector<std::string> expected = {pe.string(), (top / "a-link.efi").string(), pe.string(),
                                               (top / "f.efi").string(), (top / "sub" / "c.te").string()};
    EXPECT_EQ(found.images, expected);
    EXPECT_TRUE(found.unreadable.empty());
    ASSERT_EQ(found.files.size(), found.images.size());
    EXPECT_FALSE(found.files[0]) << "a file named as an argument is opened when it is judged";
    for (size_t i = 1; i < found.images.size(); ++i) {
      ASSERT_EQ(found.files[i].has_value(), keep) << found.images[i];
      if (keep) {
        EXPECT_EQ(InodeOf(found.files[i]->Descriptor()), InodeOf(found.images[i])) << found.images[i];
      }
    }
  }
}

// What the search takes from a folder: each file alone in one, found or passed over.
TEST_F(ImageSearchTest, TakesPeTeAndRomFilesAndPassesOverOtherFilesStartingAa55) {
  const Bytes tiny = ReadFixture("roms/tiny.rom");
  constexpr size_t PCI_DATA_POINTER = 0x18;
  // A ROM header whose PCI Data Structure pointer (u16 at 0x18) is at, with "PCIR" at pcir.
  auto rom = [](size_t size, uint16_t at, size_t pcir) {
    Bytes bytes(size, 0);
    bytes[0] = 0x55;
    bytes[1] = 0xAA;
    bytes[PCI_DATA_POINTER] = static_cast<uint8_t>(at);
    bytes[PCI_DATA_POINTER + 1] = static_cast<uint8_t>(at >> 8);
    if (pcir + 4 <= size) std::copy_n("PCIR", 4, bytes.begin() + static_cast<std::ptrdiff_t>(pcir));
    return bytes;
  };
  Bytes pointerMisses = tiny;
  pointerMisses[PCI_DATA_POINTER] += 4;  // four bytes past the committed ROM's "PCIR"
  const struct {
    const char* name;
    Bytes bytes;
    bool found;
  } cases[] = {
      {"PE image", ReadFixture("signed/leaf-sha256.efi"), true},
      {"TE image", ReadFixture("te/codeview-x64.te"), true},
      {"ROM file", tiny, true},
      {"ROM whose PCIR lies beyond the first read", rom(0x2000, 0x1800, 0x1800), true},
      {"ROM whose PCIR ends the file", rom(0x120, 0x11C, 0x11C), true},
      {"55 AA with a pointer that misses PCIR", pointerMisses, false},
      {"55 AA with PCIR beside the pointer's place", rom(0x200, 0x40, 0x44), false},
      {"55 AA with a pointer past the end", rom(0x200, 0x1FE, 0x1FE), false},
      {"55 AA with a pointer far past the end", rom(0x200, 0xFFFF, 0), false},
      {"55 AA too short for the header", {0x55, 0xAA, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = ScratchDirectory() / "search";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    const std::string file = WriteScratchFile("search/file", c.bytes);
    FoundImages found;
    AddImageArgument(folder.string(), &found);
    EXPECT_EQ(found.images, c.found ? std::vector<std::string>{file} : std::vector<std::string>{});
    EXPECT_EQ(found.unreadable.size(), c.found ? 0U : 1U) << "a folder with nothing taken is reported";
  }
}

// Commands that take one file at a time see each argument in its place, a folder opened up.
TEST_F(ImageSearchTest, ImageInputsKeepTheArgumentsOrderAndStandardInput) {
  const std::filesystem::path folder = ScratchDirectory() / "roms";
  std::filesystem::create_directory(folder);
  const std::string rom = WriteScratchFile("roms/card.rom", ReadFixture("roms/tiny.rom"));
  const std::string missing = (ScratchDirectory() / "missing.efi").string();
  const std::vector<ImageInput> inputs = ImageInputs({"-", folder.string(), missing});
  ASSERT_EQ(inputs.size(), 3U);
  EXPECT_EQ(inputs[0].path, "-");
  EXPECT_EQ(inputs[0].unreadable, "");
  EXPECT_EQ(inputs[1].path, rom);
  EXPECT_EQ(inputs[1].unreadable, "");
  EXPECT_EQ(inputs[2].path, missing);
  EXPECT_EQ(inputs[2].unreadable, "No such file or directory");
}

}  // namespace
}  // namespace imagegate::testing
