// SPDX-License-Identifier: MIT
// What `imagegate collect` copies, one kind of source at a time, into the folder it fills: each
// source adds the files it copied to the folder, and what it could not read or passed over to
// the run.
#pragma once

#include <string>
#include <vector>

#include "tool/io/collect_folder.hpp"
#include "tool/io/image_search.hpp"

namespace imagegate {

struct CollectRun {
  CollectFolder folder;
  std::vector<UnreadablePath> unreadable;  // what the judgement would have needed and lacks
  std::vector<UnreadablePath> passedOver;  // what is no input and was left out on purpose
  std::string unwritable;                  // set when the folder cannot be written: stop
};

struct EspSource {
  std::string directory;   // where it is read: ROOT + mount point, or a --esp directory
  std::string mountPoint;  // as the machine sees it
  std::string device;      // empty when not known
};

// The variables of an efivarfs directory a judgement reads, copied to efivars/ byte for byte.
void CollectVariables(const std::string& efivars, CollectRun* run);

// Each ESP's PE and TE images, and the files the boot entries of efivars name, to esp/N/.
void CollectEsps(const std::vector<EspSource>& esps, const std::string& efivars, CollectRun* run);

// Each PCI device's expansion ROM under sysfs, to roms/ADDRESS.rom.
void CollectRoms(const std::string& sysfs, CollectRun* run);

}  // namespace imagegate
