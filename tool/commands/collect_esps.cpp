// SPDX-License-Identifier: MIT
// An ESP's tree is untrusted: a file is copied only when its real path, every link resolved,
// lies inside the ESP, and a file larger than FAT32 can hold is no ESP's.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "collect_sources.hpp"
#include "impact_boot_entries.hpp"
#include "platform/inputs/input_file.hpp"

namespace imagegate {
namespace {

bool Inside(const std::filesystem::path& real, const std::filesystem::path& espReal) {
  const std::filesystem::path relative = real.lexically_relative(espReal);
  return !relative.empty() && *relative.begin() != "..";
}

void CopyEspFile(const std::filesystem::path& esp, const std::filesystem::path& espReal, const std::string& file,
                 const std::string& folder, CollectRun* run) {
  std::error_code code;
  const std::filesystem::path real = std::filesystem::canonical(file, code);
  if (code) {
    run->unreadable.push_back({file, "cannot be reached: " + code.message()});
    return;
  }
  if (!Inside(real, espReal)) {
    run->passedOver.push_back({file, "leads out of the EFI system partition (to " + real.string() + "): not followed"});
    return;
  }
  struct stat status {};
  if (stat(file.c_str(), &status) == 0 && static_cast<uint64_t>(status.st_size) > InputCeiling(InputKind::EspFile)) {
    run->passedOver.push_back({file, "is " + std::to_string(status.st_size) +
                                         " bytes, more than a FAT32 file can hold: no EFI system partition's file"});
    return;
  }
  std::string reason;
  std::optional<InputFile> input = InputFile::Open(file, InputKind::EspFile, &reason);
  if (!input) {
    run->unreadable.push_back({file, reason});
    return;
  }
  const std::string relative = folder + "/" + std::filesystem::path(file).lexically_relative(esp).generic_string();
  switch (run->folder.Copy(relative, *input, &reason)) {
    case CollectFolder::CopyResult::Copied: break;
    case CollectFolder::CopyResult::Unreadable: run->unreadable.push_back({file, reason}); break;
    case CollectFolder::CopyResult::Unwritable: run->unwritable = reason; break;
  }
}

}  // namespace

void CollectEsps(const std::vector<EspSource>& esps, const std::string& efivars, CollectRun* run) {
  BootEntries boot;
  std::string bootError;
  // A BootOrder that cannot be read is already listed with the variables; the search still runs.
  ReadBootEntries(efivars, &boot, &bootError);
  for (size_t index = 0; index < esps.size() && run->unwritable.empty(); ++index) {
    const std::filesystem::path esp = esps[index].directory;
    std::error_code code;
    const std::filesystem::path espReal = std::filesystem::canonical(esp, code);
    if (code || !std::filesystem::is_directory(espReal, code)) {
      run->unreadable.push_back({esp.string(), code ? "cannot be reached: " + code.message() : "is not a directory"});
      continue;
    }
    FoundImages found;
    SearchDirectory(esp.string(), &found);
    run->unreadable.insert(run->unreadable.end(), found.unreadable.begin(), found.unreadable.end());
    // The boot entries' files count even where the search sees no image: they are what boots.
    for (const BootEntry& entry : boot.entries) {
      if (entry.filePath.empty()) continue;
      const EspLookup lookup = ResolveOnEsp(esp.string(), entry.filePath);
      if (lookup.file) found.images.push_back(*lookup.file);
      if (!lookup.unreadable.empty()) run->unreadable.push_back({entry.filePath, lookup.unreadable});
    }
    std::sort(found.images.begin(), found.images.end());
    found.images.erase(std::unique(found.images.begin(), found.images.end()), found.images.end());
    for (const std::string& file : found.images) {
      if (!run->unwritable.empty()) return;
      CopyEspFile(esp, espReal, file, "esp/" + std::to_string(index), run);
    }
  }
}

}  // namespace imagegate
