// SPDX-License-Identifier: MIT
// imagegate.efi as firmware will see it: a PE32+ boot-service driver for x64 with base
// relocations, no imports, no sections that need a C runtime, and no writable code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Loads the built driver image as raw bytes and checks its PE headers by fixed offsets, without
// running it. SetUp must succeed first: it locates the PE header and sets the two offsets that the
// readers and tests build on.
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

class EfiImage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(IMAGEGATE_EFI_PATH, std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << IMAGEGATE_EFI_PATH;
    bytes.assign(std::istreambuf_iterator<char>(file), {});
    ASSERT_GE(bytes.size(), 0x40u);
    peOffset = U32(0x3C);
    // 24 is the signature plus the file header; 240 is a PE32+ optional header with 16
    // directories, 112 + 16 * 8. The sum is 64-bit so a huge offset cannot wrap past the check.
    ASSERT_LE(uint64_t{peOffset} + 24 + 240, bytes.size());
    optional = peOffset + 24;
  }

  // Reading past the end records a failure and gives 0 instead of touching memory outside the
  // file.
  uint16_t U16(uint64_t at) const {
    EXPECT_LE(at + 2, bytes.size());
    uint16_t value = 0;
    if (at + 2 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 2);
    return value;
  }
  uint32_t U32(uint64_t at) const {
    EXPECT_LE(at + 4, bytes.size());
    uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
  }
  // Each directory entry is an address followed by a size, 4 bytes each; for index 5 the size is
  // at 112 + 40 + 4 = 156.
  uint32_t DirectorySize(int index) const { return U32(optional + 112 + 8 * index + 4); }

  struct Section {
    std::string name;
    uint32_t characteristics;
  };
  std::vector<Section> Sections() const {
    std::vector<Section> sections;
    const uint16_t count = U16(peOffset + 6);
    // The section table follows the optional header, whose length the file header states, so it is
    // read rather than assumed.
    const uint64_t table = optional + U16(peOffset + 20);
    for (uint16_t i = 0; i < count; ++i) {
      const uint64_t at = table + 40ull * i;
      if (at + 40 > bytes.size()) break;
      std::string name(reinterpret_cast<const char*>(bytes.data() + at), 8);
      // A name of exactly 8 characters has no terminator in the file; the string's own one bounds
      // strlen.
      name.resize(std::strlen(name.c_str()));
      sections.push_back({name, U32(at + 36)});
    }
    return sections;
  }

  std::vector<uint8_t> bytes;
  uint32_t peOffset = 0;
  uint64_t optional = 0;
};

TEST_F(EfiImage, IsAPe32PlusBootServiceDriverForX64) {
  EXPECT_EQ(U16(0), 0x5A4D);               // "MZ"
  EXPECT_EQ(U32(peOffset), 0x00004550u);   // "PE\0\0"
  EXPECT_EQ(U16(peOffset + 4), 0x8664);    // IMAGE_FILE_MACHINE_AMD64
  EXPECT_EQ(U16(optional), 0x20B);         // PE32+
  EXPECT_EQ(U16(optional + 68), 11);       // EFI_BOOT_SERVICE_DRIVER
  EXPECT_NE(U32(optional + 16), 0u);       // an entry point
}

TEST_F(EfiImage, HasBaseRelocationsAndNoImports) {
  ASSERT_GE(U32(optional + 108), 6u);      // NumberOfRvaAndSizes reaches the relocation directory
  EXPECT_EQ(DirectorySize(1), 0u) << "import directory";
  EXPECT_GT(DirectorySize(5), 0u) << "base relocation directory";
}

TEST_F(EfiImage, HasNoConstructorSectionsAndNoWritableCode) {
  const std::vector<Section> sections = Sections();
  // Without this, an empty table would let the loop pass having checked nothing.
  ASSERT_FALSE(sections.empty());
  for (const Section& section : sections) {
    // rfind from position 0 matches only a prefix, so a name such as ".CRT$XCU" is caught too.
    EXPECT_NE(section.name.rfind(".CRT", 0), 0u) << section.name << ": constructors that would never run";
    EXPECT_NE(section.name.rfind(".tls", 0), 0u) << section.name << ": thread-local data no firmware sets up";
    const bool writable = (section.characteristics & IMAGE_SCN_MEM_WRITE) != 0;
    const bool executable = (section.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    EXPECT_FALSE(writable && executable) << section.name << " is writable and executable";
  }
}

}  // namespace
