// SPDX-License-Identifier: MIT
// The vfat mounts of a mounts file, with the kernel's octal escapes undone.
#include "tool/io/esp_mounts.hpp"

#include <gtest/gtest.h>

namespace imagegate {
namespace {

TEST(EspMounts, ListsTheVfatMountsInOrderWithEscapesUndone) {
  const std::string mounts =
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
      "/dev/nvme0n1p1 /boot/efi vfat rw,fmask=0077 0 0\n"
      "/dev/sdb1 /media/My\\040Stick vfat rw 0 0\n"
      "broken-line vfat\n"
      "tmpfs /efi tmpfs rw 0 0\n"
      "/dev/sdc1 /efi vfat rw 0 0";
  const std::vector<VfatMount> found = VfatMounts(mounts);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].device, "/dev/nvme0n1p1");
  EXPECT_EQ(found[0].mountPoint, "/boot/efi");
  EXPECT_EQ(found[1].mountPoint, "/media/My Stick");
  EXPECT_EQ(found[2].mountPoint, "/efi");
  EXPECT_EQ(found[2].device, "/dev/sdc1");
}

}  // namespace
}  // namespace imagegate
