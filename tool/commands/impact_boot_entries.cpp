// SPDX-License-Identifier: MIT
// Load options are untrusted bytes from the machine: every length is checked against what is
// left before it is used, and a description must end with its NUL inside the option.
#include "impact_boot_entries.hpp"

#include <cstdio>
#include <filesystem>

#include "driver/include/bytes.hpp"
#include "driver/include/device_path_node.hpp"
#include "driver/include/guids.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "platform/inputs/input_file.hpp"
#include "tool/text/text_encoding.hpp"

namespace imagegate {
namespace {

constexpr size_t ATTRIBUTES_SIZE = 4;
constexpr size_t NODE_HEADER_SIZE = 4;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadGlobalVariable(const std::string& directory, const std::string& name,
                                                       std::string* error) {
  const std::string path = (std::filesystem::path(directory) / EfivarsFileName(name, EFI_GLOBAL_VARIABLE)).string();
  if (InputMissing(path)) return std::nullopt;
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadInputFile(path, name == "KEK" ? InputKind::Database : InputKind::Variable, &bytes, &reason)) {
    *error = path + ": " + reason;
    return std::nullopt;
  }
  if (bytes.size() < ATTRIBUTES_SIZE) {
    *error = path + ": too short for an efivarfs variable's 4 attribute bytes";
    return std::nullopt;
  }
  return std::vector<uint8_t>(bytes.begin() + ATTRIBUTES_SIZE, bytes.end());
}

std::string BootVariableName(uint16_t number) {
  char name[16];
  std::snprintf(name, sizeof name, "Boot%04X", number);
  return name;
}

BootEntry DecodeLoadOption(uint16_t number, const std::vector<uint8_t>& data) {
  BootEntry entry;
  entry.number = number;
  const uint8_t* bytes = data.data();
  const uint64_t size = data.size();
  // Attributes (4) and FilePathListLength (2) come first.
  if (size < 6) {
    entry.problem = "the load option is too short for its header";
    return entry;
  }
  const uint16_t listLength = ReadU16(bytes + 4);
  uint64_t at = 6;
  std::u16string description;
  for (;;) {
    if (size - at < 2) {
      entry.problem = "the description has no terminating NUL";
      return entry;
    }
    const char16_t c = ReadU16(bytes + at);
    at += 2;
    if (c == 0) break;
    description.push_back(c);
  }
  entry.description = Utf8FromUtf16(description);
  if (listLength > size - at) {
    entry.problem = "FilePathListLength reaches beyond the load option";
    return entry;
  }
  // The first device path of the list is the one the boot manager loads.
  uint64_t node = at;
  const uint64_t end = at + listLength;
  std::u16string filePath;
  bool ended = false;
  while (end - node >= NODE_HEADER_SIZE) {
    const uint8_t type = bytes[node];
    const uint8_t subType = bytes[node + 1];
    const uint16_t length = ReadU16(bytes + node + 2);
    // A Length below the header would loop for ever, one beyond the list would read past it.
    if (length < NODE_HEADER_SIZE || length > end - node) break;
    if (type == END_DEVICE_PATH_TYPE) {
      ended = true;
      node += length;
      break;
    }
    if (type == MEDIA_DEVICE_PATH && subType == MEDIA_FILEPATH_DP) {
      std::u16string part;
      for (uint64_t c = node + NODE_HEADER_SIZE; c + 2 <= node + length; c += 2) {
        const char16_t unit = ReadU16(bytes + c);
        if (unit == 0) break;
        part.push_back(unit);
      }
      if (!filePath.empty() && filePath.back() != u'\\' && !part.empty() && part.front() != u'\\') filePath += u'\\';
      filePath += part;
    }
    node += length;
  }
  if (!ended) {
    entry.problem = "the file path list is not a well formed device path";
    return entry;
  }
  entry.devicePath.assign(bytes + at, bytes + node);
  entry.filePath = Utf8FromUtf16(filePath);
  return entry;
}

bool ReadBootEntries(const std::string& efivars, BootEntries* boot, std::string* error) {
  *boot = {};
  error->clear();
  const std::optional<std::vector<uint8_t>> order = ReadGlobalVariable(efivars, "BootOrder", error);
  if (!error->empty()) return false;
  const std::optional<std::vector<uint8_t>> current = ReadGlobalVariable(efivars, "BootCurrent", error);
  if (!error->empty()) return false;
  if (current && current->size() == 2) boot->current = ReadU16(current->data());
  if (!order) return true;
  if (order->size() % 2 != 0) {
    *error = "BootOrder: " + std::to_string(order->size()) + " bytes are not a list of 16-bit numbers";
    return false;
  }
  for (size_t at = 0; at < order->size(); at += 2) {
    const uint16_t number = ReadU16(order->data() + at);
    const std::optional<std::vector<uint8_t>> option = ReadGlobalVariable(efivars, BootVariableName(number), error);
    if (!error->empty()) return false;
    if (!option) {
      BootEntry missing;
      missing.number = number;
      missing.problem = "BootOrder names it, but there is no " + BootVariableName(number) + " variable";
      boot->entries.push_back(std::move(missing));
      continue;
    }
    boot->entries.push_back(DecodeLoadOption(number, *option));
  }
  return true;
}

EspLookup ResolveOnEsp(const std::string& esp, const std::string& filePath) {
  std::filesystem::path at(esp);
  size_t start = 0;
  while (start <= filePath.size()) {
    size_t stop = filePath.find('\\', start);
    if (stop == std::string::npos) stop = filePath.size();
    const std::string component = filePath.substr(start, stop - start);
    start = stop + 1;
    if (component.empty() || component == ".") continue;
    // A path must not climb out of the ESP.
    if (component == "..") return {};
    std::error_code code;
    std::optional<std::filesystem::path> found;
    std::filesystem::directory_iterator walk(at, code);
    for (auto end = std::filesystem::directory_iterator(); !code && walk != end; walk.increment(code)) {
      if (SameIgnoringCase(walk->path().filename().string(), component)) {
        found = walk->path();
        break;
      }
    }
    // A folder on the way that cannot be listed may hold the file: that is not "no such file".
    if (code && code != std::errc::not_a_directory && code != std::errc::no_such_file_or_directory) {
      return {std::nullopt, at.string() + ": cannot be listed: " + code.message()};
    }
    if (!found) return {};
    at = *found;
  }
  std::error_code code;
  if (!std::filesystem::is_regular_file(at, code)) return {};
  return {at.string(), ""};
}

}  // namespace imagegate
