// SPDX-License-Identifier: MIT
// Only the variables a judgement reads, each by its name and vendor GUID, are copied: a machine's
// efivarfs holds hundreds of others that are none of our business.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "collect_sources.hpp"
#include "driver/include/guids.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "platform/inputs/input_file.hpp"

namespace imagegate {
namespace {

constexpr size_t ATTRIBUTES_SIZE = 4;

struct NamedVariable {
  const char* name;
  const EFI_GUID* vendor;
};
// The *Default variables are the firmware's factory keys: what a reset to defaults would enrol.
constexpr NamedVariable NAMED_VARIABLES[] = {
    {"PK", &EFI_GLOBAL_VARIABLE},
    {"KEK", &EFI_GLOBAL_VARIABLE},
    {"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {"SecureBoot", &EFI_GLOBAL_VARIABLE},
    {"SetupMode", &EFI_GLOBAL_VARIABLE},
    {"AuditMode", &EFI_GLOBAL_VARIABLE},
    {"DeployedMode", &EFI_GLOBAL_VARIABLE},
    {"SecureBootSetup", &SECURE_BOOT_SETUP_GUID},
    {"BootOrder", &EFI_GLOBAL_VARIABLE},
    {"BootCurrent", &EFI_GLOBAL_VARIABLE},
    {"PKDefault", &EFI_GLOBAL_VARIABLE},
    {"KEKDefault", &EFI_GLOBAL_VARIABLE},
    {"dbDefault", &EFI_GLOBAL_VARIABLE},
    {"dbxDefault", &EFI_GLOBAL_VARIABLE},
};

// Boot####, four upper-case hex digits as the boot manager names its load options.
bool IsBootOptionFile(const std::string& file) {
  const std::string suffix = EfivarsFileName("", EFI_GLOBAL_VARIABLE);
  if (file.size() != 8 + suffix.size() || file.compare(0, 4, "Boot") != 0 || file.compare(8, suffix.size(), suffix) != 0) {
    return false;
  }
  for (size_t at = 4; at < 8; ++at) {
    const char c = file[at];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool Denied(const std::string& reason) {
  for (const int error : {EACCES, EPERM}) {
    const std::string words = std::strerror(error);
    if (reason.size() >= words.size() && reason.compare(reason.size() - words.size(), words.size(), words) == 0) {
      return true;
    }
  }
  return false;
}

void CopyVariable(const std::string& efivars, const std::string& file, CollectRun* run) {
  const std::string path = (std::filesystem::path(efivars) / file).string();
  if (InputMissing(path)) return;
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile(path, InputKind::Variable, &bytes, &reason)) {
    run->unreadable.push_back({path, Denied(reason) ? "needs root (" + reason + ")" : reason});
    return;
  }
  // efivarfs gives a reader it refuses no bytes at all, never part of the attributes.
  if (bytes.size() < ATTRIBUTES_SIZE) {
    run->unreadable.push_back({path, std::to_string(bytes.size()) +
                                         " bytes, fewer than an efivarfs variable's 4 attribute bytes (reading it "
                                         "may need root)"});
    return;
  }
  if (!run->folder.Write("efivars/" + file, bytes, &reason)) run->unwritable = reason;
}

}  // namespace

void CollectVariables(const std::string& efivars, CollectRun* run) {
  if (const std::string problem = EfivarsDirectoryProblem(efivars); !problem.empty()) {
    run->unreadable.push_back({efivars, problem});
  }
  std::vector<std::string> files;
  for (const NamedVariable& variable : NAMED_VARIABLES) files.push_back(EfivarsFileName(variable.name, *variable.vendor));
  std::error_code code;
  std::vector<std::string> bootOptions;
  std::filesystem::directory_iterator entries(efivars, code);
  for (auto end = std::filesystem::directory_iterator(); !code && entries != end; entries.increment(code)) {
    const std::string file = entries->path().filename().string();
    if (IsBootOptionFile(file)) bootOptions.push_back(file);
  }
  std::sort(bootOptions.begin(), bootOptions.end());
  files.insert(files.end(), bootOptions.begin(), bootOptions.end());
  for (const std::string& file : files) {
    if (!run->unwritable.empty()) return;
    CopyVariable(efivars, file, run);
  }
}

}  // namespace imagegate
