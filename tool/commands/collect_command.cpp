// SPDX-License-Identifier: MIT
// The manifest is written last and only when every file before it was written: a folder with a
// manifest is whole, and its "complete" says whether anything could not be read.
#include "collect_command.hpp"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "collect_sources.hpp"
#include "platform/inputs/input_file.hpp"
#include "tool/io/esp_mounts.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/run_record.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* COMMAND = "imagegate collect: ";

// A path of the machine's tree: ROOT joined with an absolute path as the machine sees it.
std::string UnderRoot(const std::string& root, const std::string& path) {
  return (std::filesystem::path(root) / std::filesystem::path(path).relative_path()).string();
}

// The first line of a small file of the tree, or nothing when it cannot be read or is empty.
std::optional<std::string> FirstLine(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile(path, InputKind::HostFile, &bytes, &reason)) return std::nullopt;
  std::string text(bytes.begin(), bytes.end());
  text = text.substr(0, text.find('\n'));
  if (text.empty()) return std::nullopt;
  return text;
}

json NameOrNull(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::optional<std::string> HostName(const CollectOptions& options) {
  if (options.root != "/") return FirstLine(UnderRoot(options.root, "/etc/hostname"));
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The ESPs: the --esp directories, or else every vfat mount the tree's /proc/mounts lists.
std::vector<EspSource> EspSources(const CollectOptions& options, CollectRun* run) {
  std::vector<EspSource> esps;
  if (!options.esps.empty()) {
    for (const std::string& directory : options.esps) esps.push_back({directory, directory, ""});
    return esps;
  }
  const std::string mounts = UnderRoot(options.root, "/proc/mounts");
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile(mounts, InputKind::HostFile, &bytes, &reason)) {
    run->unreadable.push_back({mounts, reason + " (the EFI system partitions are found from it; --esp names them)"});
    return esps;
  }
  for (const VfatMount& mount : VfatMounts(std::string(bytes.begin(), bytes.end()))) {
    esps.push_back({UnderRoot(options.root, mount.mountPoint), mount.mountPoint, mount.device});
  }
  if (esps.empty()) run->passedOver.push_back({mounts, "no vfat file system is mounted: no EFI system partition is copied"});
  return esps;
}

json UnreadableJson(const std::vector<UnreadablePath>& paths) {
  json list = json::array();
  for (const UnreadablePath& path : paths) {
    json entry;
    PutName(entry, "path", path.path);
    PutName(entry, "reason", path.reason);
    list.push_back(entry);
  }
  return list;
}

json Manifest(const CollectOptions& options, const std::vector<EspSource>& esps, const CollectRun& run) {
  json document;
  document["imagegate_version"] = options.version;
  document["host"] = NameOrNull(HostName(options));
  document["time"] = UtcNow();
  document["kernel"] = NameOrNull(FirstLine(UnderRoot(options.root, "/proc/sys/kernel/osrelease")));
  PutName(document, "root", options.root);
  json espList = json::array();
  for (size_t index = 0; index < esps.size(); ++index) {
    json esp;
    esp["folder"] = "esp/" + std::to_string(index);
    PutName(esp, "mount_point", esps[index].mountPoint);
    esp["device"] = esps[index].device.empty() ? json(nullptr) : json(esps[index].device);
    espList.push_back(esp);
  }
  document["esps"] = espList;
  json files = json::array();
  for (const CopiedFile& file : run.folder.Files()) {
    json entry;
    PutName(entry, "path", file.path);
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    files.push_back(entry);
  }
  document["files"] = files;
  document["unreadable"] = UnreadableJson(run.unreadable);
  document["complete"] = run.unreadable.empty();
  return document;
}

int Unwritable(const std::string& out, const std::string& reason, std::ostream& err) {
  err << COMMAND << TerminalText(out) << ": " << TerminalText(reason) << "; no manifest is written\n";
  return 2;
}

}  // namespace

int RunCollect(const CollectOptions& options, std::ostream& out, std::ostream& err) {
  CollectRun run;
  std::string reason;
  if (!run.folder.Create(options.out, &reason)) return Unwritable(options.out, reason, err);
  const std::string efivars = UnderRoot(options.root, "/sys/firmware/efi/efivars");
  const std::vector<EspSource> esps = EspSources(options, &run);
  CollectVariables(efivars, &run);
  if (run.unwritable.empty()) CollectEsps(esps, efivars, &run);
  if (run.unwritable.empty()) CollectRoms(UnderRoot(options.root, "/sys"), &run);
  if (!run.unwritable.empty()) return Unwritable(options.out, run.unwritable, err);
  RunRecord record;
  record.Folder("root", options.root);
  const std::string manifest = JsonDocumentText(record, Manifest(options, esps, run)) + "\n";
  if (!run.folder.Write("manifest.json", std::vector<uint8_t>(manifest.begin(), manifest.end()), &reason)) {
    return Unwritable(options.out, reason, err);
  }
  for (const UnreadablePath& path : run.passedOver) {
    err << COMMAND << TerminalText(path.path) << ": " << TerminalText(path.reason) << "; skipped\n";
  }
  bool needsRoot = false;
  for (const UnreadablePath& path : run.unreadable) {
    err << COMMAND << TerminalText(path.path) << ": " << TerminalText(path.reason) << "\n";
    needsRoot = needsRoot || path.reason.find("needs root") != std::string::npos;
  }
  const size_t copied = run.folder.Files().size() - 1;  // the manifest is not counted
  out << TerminalText(options.out) << ": " << copied << (copied == 1 ? " file" : " files") << " copied from "
      << TerminalText(options.root) << "\n";
  if (run.unreadable.empty()) return 0;
  err << COMMAND << TerminalText(options.out) << " is incomplete: " << run.unreadable.size()
      << (run.unreadable.size() == 1 ? " path" : " paths") << " could not be read"
      << (needsRoot ? "; reading them needs root: run it as root" : "") << "\n";
  return 2;
}

}  // namespace imagegate
