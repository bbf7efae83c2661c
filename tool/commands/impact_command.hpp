// SPDX-License-Identifier: MIT
// `imagegate impact`: before a signature-database update is applied, which of the machine's boot
// entries and EFI binaries the driver would refuse afterwards, and which database entry hits them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "driver_choice.hpp"

namespace imagegate {

struct ImpactOptions {
  std::string update;               // an .auth update, signature lists or an efivarfs file
  std::string variable = "dbx";     // dbx, db or dbt
  std::string efivars;              // an efivarfs directory, or empty
  std::vector<std::string> esp;     // ESP directories: every PE, TE and ROM file under them is judged
  std::vector<std::string> paths;   // more image files or ROM files, or directories searched for images
  std::vector<std::string> optionBeforePath;  // per path, the option whose value came just before it, or ""
  bool roms = false;                // judge the ROMs of the PCI devices under sysfs too
  std::string sysfs = "/sys";       // sysfs, or a copy of its bus/pci/devices tree
  bool kekCheck = true;
  bool json = false;
};

// Each EFI image of a ROM (a ROM file among the paths, or with roms a device's) is judged as an
// option ROM; the others are listed as not run. Exit status 0 only when the booted entry (where
// BootCurrent names one) and every image found were judged, none allowed today would be refused
// after the update, and the KEK check did not find that the firmware would reject the update; 1
// when one would be refused, when the firmware would reject the update (unless the check is
// turned off; a check that cannot be made changes nothing), or when a file, folder or device's
// ROM could not be read or the booted entry could not be judged (listed as not judged); 2 when
// an option or an input cannot be used (its reason goes to err and nothing to out), or when
// there is nothing at all to judge. Entries that point elsewhere are listed as not
// judged, entries whose file is missing as broken; neither changes the status.
int RunImpact(const ImpactOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err);

}  // namespace imagegate
