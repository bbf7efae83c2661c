// SPDX-License-Identifier: MIT
// The vfat file systems a machine has mounted, as its /proc/mounts lists them: where an EFI system
// partition is found on a running Linux system (/boot/efi, /efi or /boot).
#pragma once

#include <string>
#include <vector>

namespace imagegate {

struct VfatMount {
  std::string device;      // "/dev/nvme0n1p1"
  std::string mountPoint;  // "/boot/efi", as the machine sees it
};

// The vfat mounts of a mounts file's text ("DEVICE MOUNTPOINT TYPE OPTIONS 0 0" a line, with
// space, tab, newline and backslash written as \040, \011, \012 and \134), in its order.
std::vector<VfatMount> VfatMounts(const std::string& mounts);

}  // namespace imagegate
