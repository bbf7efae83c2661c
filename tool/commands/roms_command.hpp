// SPDX-License-Identifier: MIT
// `imagegate roms`: the expansion ROMs of the machine's PCI devices, read from sysfs, and the
// verdict of each of their EFI images under the machine's databases or the given ones.
#pragma once

#include <ostream>
#include <string>

#include "driver_choice.hpp"
#include "verify_command.hpp"

namespace imagegate {

struct RomsOptions {
  std::string sysfs = "/sys";  // sysfs, or a copy of its bus/pci/devices tree
  // The machine and the judging, as verify takes them. Without --efivars, the machine's
  // variables are those under SYSFS/firmware/efi/efivars, when that folder is there.
  VerifyOptions verify;
};

// One paragraph per device with a ROM (address, vendor:device, class, then a line per ROM
// image), or one JSON document. Exit status 0 when every EFI image is allowed, 1 when any is
// refused, 2 when a device's files or ROM could not be read or judged (the other devices are
// still shown) or an option, a database or the device list cannot be used.
int RunRoms(const RomsOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err);

}  // namespace imagegate
