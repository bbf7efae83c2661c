// SPDX-License-Identifier: MIT
// `imagegate collect`: copies from a running Linux machine (or a copy of its tree) what a later
// judgement needs into a portable folder: the Secure Boot and boot variables, the EFI binaries of
// its EFI system partitions, its PCI devices' ROMs and a manifest of every file's SHA-256.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace imagegate {

struct CollectOptions {
  std::string out;
  std::string root = "/";
  std::vector<std::string> esps;  // when given, these directories instead of the vfat mounts
  std::string version;            // the command's version, written into the manifest
};

// Exit status 0 when everything was copied; 2 when something could not be read (the manifest
// then says complete: false and lists it) or the folder is refused or cannot be written (then
// no manifest is written).
int RunCollect(const CollectOptions& options, std::ostream& out, std::ostream& err);

}  // namespace imagegate
