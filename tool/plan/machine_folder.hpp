// SPDX-License-Identifier: MIT
// A machine as `imagegate collect` leaves it in a folder: efivars/ (efivarfs files), esp/N/ (each
// EFI system partition), roms/*.rom (the devices' expansion ROMs) and manifest.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/inputs/authenticated_write.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "tool/commands/impact_boot_entries.hpp"

namespace imagegate {

struct BootReference {
  std::string name;         // "Boot0000"
  std::string description;  // the load option's
  std::string filePath;     // "\\EFI\\debian\\shimx64.efi"
};

// A file of the folder to judge: its path under the folder, and for an ESP binary the boot
// entries whose file it is (a binary no entry names is one a boot loader loads: next stage).
struct MachineFile {
  std::string path;      // "esp/0/EFI/debian/shimx64.efi", "roms/0000:01:00.0.rom"
  bool rom = false;
  std::vector<BootReference> bootEntries;
};

struct MachineFolder {
  std::string name;                 // the folder's base name
  std::string folder;               // as given
  std::optional<std::string> host;  // the manifest's "host"
  SecureBootState keys;             // PK, KEK, db, dbx, dbt, SetupMode
  EfivarsContents enforcement;      // SecureBoot, AuditMode and the rest the driver reads
  // The firmware's factory keys (PKDefault, KEKDefault, dbDefault, dbxDefault), where it has
  // them: what a reset to defaults enrols; dbt and SetupMode are kept empty.
  std::optional<SecureBootState> defaults;
  std::vector<MachineFile> files;   // sorted by path
};

// Reads the folder. False with the reason when it cannot be read: no efivars/, a variable that
// cannot be read or whose lists are malformed, boot entries that cannot be read, a manifest that
// is no JSON object, an esp/ or roms/ folder that cannot be listed.
bool ReadMachineFolder(const std::string& folder, MachineFolder* machine, std::string* error);

}  // namespace imagegate
