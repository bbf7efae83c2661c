// SPDX-License-Identifier: MIT
// The kernel writes a mount's fields with octal escapes so that a field never holds a space: a
// line with fewer than three fields is not a mount and is passed over.
#include "esp_mounts.hpp"

#include <sstream>

namespace imagegate {
namespace {

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

std::string Unescaped(const std::string& field) {
  std::string text;
  for (size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && field.size() - at > 3 && IsOctalDigit(field[at + 1]) && IsOctalDigit(field[at + 2]) &&
        IsOctalDigit(field[at + 3])) {
      text.push_back(static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 + (field[at + 3] - '0')));
      at += 3;
    } else {
      text.push_back(field[at]);
    }
  }
  return text;
}

}  // namespace

std::vector<VfatMount> VfatMounts(const std::string& mounts) {
  std::vector<VfatMount> found;
  std::istringstream lines(mounts);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type) || type != "vfat") continue;
    found.push_back({Unescaped(device), Unescaped(mountPoint)});
  }
  return found;
}

}  // namespace imagegate
