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

}  // namespace
}  // namespace imagegate::testing
