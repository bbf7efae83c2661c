// SPDX-License-Identifier: MIT
// Boot entries of `imagegate impact`: load options that do not hold together are named, never read
// past; BootOrder's entries are found on an ESP directory without regard to case, and not outside it.
#include "tool/commands/impact_boot_entries.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

using BootEntryFiles = ScratchFiles;

Bytes Utf16(const std::u16string& text) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

Bytes FileNode(const std::u16string& path) {
  const Bytes name = Utf16(path);
  Bytes node = {0x04, 0x04, static_cast<uint8_t>(4 + name.size()), 0};
  node.insert(node.end(), name.begin(), name.end());
  return node;
}

const Bytes END_NODE = {0x7F, 0xFF, 0x04, 0x00};

Bytes LoadOption(const std::u16string& description, const Bytes& pathList) {
  Bytes option = {1, 0, 0, 0, static_cast<uint8_t>(pathList.size()), static_cast<uint8_t>(pathList.size() >> 8)};
  const Bytes text = Utf16(description);
  option.insert(option.end(), text.begin(), text.end());
  option.insert(option.end(), pathList.begin(), pathList.end());
  return option;
}

TEST(BootEntries, DecodesDescriptionAndJoinsTheFilePathNodes) {
  const BootEntry entry =
      DecodeLoadOption(7, LoadOption(u"Linux", Concatenated({FileNode(u"\\EFI"), FileNode(u"linux\\vmlinuz.efi"), END_NODE})));
  EXPECT_EQ(entry.problem, "");
  EXPECT_EQ(entry.number, 7);
  EXPECT_EQ(entry.description, "Linux");
  EXPECT_EQ(entry.filePath, "\\EFI\\linux\\vmlinuz.efi");
}

TEST(BootEntries, NamesWhatIsWrongInALoadOptionThatDoesNotHoldTogether) {
  const Bytes good = LoadOption(u"A", Concatenated({FileNode(u"\\a.efi"), END_NODE}));
  Bytes noNul = {1, 0, 0, 0, 8, 0, 'A', 0};
  Bytes longList = good;
  longList[4] = 0xFF;
  // A node Length of 0 would walk the same node for ever.
  Bytes zeroLength = LoadOption(u"A", Concatenated({Bytes{0x04, 0x04, 0x00, 0x00}, END_NODE}));
  Bytes noEnd = LoadOption(u"A", FileNode(u"\\a.efi"));
  struct Case {
    const char* name;
    Bytes option;
    const char* problem;
  };
  const Case cases[] = {
      {"short", Bytes{1, 0, 0}, "the load option is too short for its header"},
      {"no NUL", noNul, "the description has no terminating NUL"},
      {"list too long", longList, "FilePathListLength reaches beyond the load option"},
      {"zero node length", zeroLength, "the file path list is not a well formed device path"},
      {"no end node", noEnd, "the file path list is not a well formed device path"},
  };
  for (const Case& c : cases) {
    const BootEntry entry = DecodeLoadOption(1, c.option);
    EXPECT_EQ(entry.problem, c.problem) << c.name;
    EXPECT_TRUE(entry.devicePath.empty()) << c.name;
  }
}

TEST(BootEntries, ReadsTheFixtureMachinesOrderAndCurrentEntry) {
  BootEntries boot;
  std::string error;
  ASSERT_TRUE(ReadBootEntries(FixturePath("impact/machine"), &boot, &error)) << error;
  ASSERT_EQ(boot.entries.size(), 2u);
  EXPECT_EQ(boot.entries[0].description, "imagegate test loader");
  EXPECT_EQ(boot.entries[1].filePath, "\\EFI\\FEDORA\\SHIMX64.EFI");
  EXPECT_EQ(boot.current, std::optional<uint16_t>(0));
}

TEST_F(BootEntryFiles, ABootOrderEntryWithoutItsVariableIsNamedAndAnOddOrderRefused) {
  const std::string order = "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  WriteScratchFile(order, Bytes{7, 0, 0, 0, 5, 0});
  BootEntries boot;
  std::string error;
  ASSERT_TRUE(ReadBootEntries(ScratchDirectory().string(), &boot, &error)) << error;
  ASSERT_EQ(boot.entries.size(), 1u);
  EXPECT_EQ(boot.entries[0].problem, "BootOrder names it, but there is no Boot0005 variable");
  EXPECT_FALSE(boot.current);

  WriteScratchFile(order, Bytes{7, 0, 0, 0, 5, 0, 1});
  EXPECT_FALSE(ReadBootEntries(ScratchDirectory().string(), &boot, &error));
  EXPECT_EQ(error, "BootOrder: 3 bytes are not a list of 16-bit numbers");
}

TEST(BootEntries, ResolvesOnTheEspWithoutRegardToCaseAndNeverAbove) {
  const std::string esp = FixturePath("impact/esp");
  EXPECT_EQ(ResolveOnEsp(esp, "\\efi\\Fedora\\SHIMX64.efi").file, std::optional<std::string>(esp + "/EFI/fedora/shimx64.efi"));
  EXPECT_FALSE(ResolveOnEsp(esp, "\\EFI\\fedora\\grubx64.efi").file);
  EXPECT_FALSE(ResolveOnEsp(esp, "\\EFI\\fedora").file);  // a directory is no file to load
  EXPECT_FALSE(ResolveOnEsp(esp, "\\..\\machine\\BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c").file);
}

}  // namespace
}  // namespace imagegate::testing
