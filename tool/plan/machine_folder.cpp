// SPDX-License-Identifier: MIT
#include "machine_folder.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "driver/include/guids.hpp"
#include "platform/inputs/input_file.hpp"
#include "platform/inputs/secure_boot_files.hpp"
#include "tool/io/image_search.hpp"

namespace imagegate {
namespace {

namespace fs = std::filesystem;

// The folders under esp/, in the order of their numbers as collect writes them.
bool EspFolders(const fs::path& root, std::vector<fs::path>* esps, std::string* error) {
  std::error_code code;
  if (!fs::exists(root / "esp", code)) return true;
  for (fs::directory_iterator it(root / "esp", code), end; !code && it != end; it.increment(code)) {
    if (it->is_directory(code)) esps->push_back(it->path());
  }
  if (code) {
    *error = "esp/: " + code.message();
    return false;
  }
  std::sort(esps->begin(), esps->end());
  return true;
}

bool RomFiles(const fs::path& root, std::vector<std::string>* roms, std::string* error) {
  std::error_code code;
  if (!fs::exists(root / "roms", code)) return true;
  for (fs::directory_iterator it(root / "roms", code), end; !code && it != end; it.increment(code)) {
    if (it->path().extension() == ".rom") roms->push_back("roms/" + it->path().filename().string());
  }
  if (code) {
    *error = "roms/: " + code.message();
    return false;
  }
  return true;
}

bool ReadManifestHost(const fs::path& root, std::optional<std::string>* host, std::string* error) {
  std::error_code code;
  if (!fs::exists(root / "manifest.json", code)) return true;
  // Through the input layer, as any file of the folder: a FIFO or an endless file there is named,
  // never waited on.
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile((root / "manifest.json").string(), InputKind::HostFile, &bytes, &reason)) {
    *error = "manifest.json: " + reason;
    return false;
  }
  const nlohmann::json manifest = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!manifest.is_object()) {
    *error = "manifest.json: not a JSON object";
    return false;
  }
  if (manifest.contains("host") && manifest["host"].is_string()) *host = manifest["host"].get<std::string>();
  return true;
}

std::string Relative(const fs::path& path, const fs::path& root) { return path.lexically_relative(root).generic_string(); }

bool ReadDefaults(const std::string& efivars, std::optional<SecureBootState>* defaults, std::string* error) {
  SecureBootState state;
  const std::pair<const char*, std::optional<EfivarsVariable>*> wanted[] = {
      {"PKDefault", &state.pk}, {"KEKDefault", &state.kek}, {"dbDefault", &state.db}, {"dbxDefault", &state.dbx}};
  bool any = false;
  for (const auto& [name, variable] : wanted) {
    if (!ReadEfivarsVariable(efivars, name, EFI_GLOBAL_VARIABLE, true, variable, error)) return false;
    any = any || variable->has_value();
  }
  if (any) *defaults = std::move(state);
  return true;
}

}  // namespace

bool ReadMachineFolder(const std::string& folder, MachineFolder* machine, std::string* error) {
  *machine = MachineFolder{};
  const fs::path root(folder);
  machine->folder = folder;
  machine->name = root.lexically_normal().filename().string();
  if (machine->name.empty()) machine->name = root.lexically_normal().parent_path().filename().string();
  const std::string efivars = (root / "efivars").string();
  std::error_code code;
  // The efivars reader's advice about mounting efivarfs is for a live machine, not for a folder.
  if (!fs::is_directory(efivars, code)) {
    *error = "no efivars/ folder: not a machine's folder as imagegate collect writes it";
    return false;
  }
  std::string reason;
  if (!ReadSecureBootState(efivars, &machine->keys, &reason) ||
      !ReadEfivarsDirectory(efivars, &machine->enforcement, &reason)) {
    *error = "efivars/: " + reason;
    return false;
  }
  BootEntries boot;
  if (!ReadDefaults(efivars, &machine->defaults, &reason) || !ReadBootEntries(efivars, &boot, &reason)) {
    *error = "efivars/: " + reason;
    return false;
  }
  std::vector<fs::path> esps;
  std::vector<std::string> roms;
  if (!ReadManifestHost(root, &machine->host, error) || !EspFolders(root, &esps, error) || !RomFiles(root, &roms, error)) {
    return false;
  }
  FoundImages found;
  for (const fs::path& esp : esps) SearchDirectory(esp.string(), &found);
  if (!found.unreadable.empty()) {
    *error = Relative(found.unreadable.front().path, root) + ": " + found.unreadable.front().reason;
    return false;
  }
  for (const std::string& image : found.images) machine->files.push_back({Relative(image, root), false, {}});
  for (const std::string& rom : roms) machine->files.push_back({rom, true, {}});
  std::sort(machine->files.begin(), machine->files.end(),
            [](const MachineFile& a, const MachineFile& b) { return a.path < b.path; });
  for (const BootEntry& entry : boot.entries) {
    if (!entry.problem.empty() || entry.filePath.empty()) continue;
    for (const fs::path& esp : esps) {
      const EspLookup lookup = ResolveOnEsp(esp.string(), entry.filePath);
      if (!lookup.file) continue;
      const std::string path = Relative(*lookup.file, root);
      for (MachineFile& file : machine->files) {
        if (file.path == path) file.bootEntries.push_back({BootVariableName(entry.number), entry.description, entry.filePath});
      }
      break;
    }
  }
  return true;
}

}  // namespace imagegate
