// SPDX-License-Identifier: MIT
// `imagegate devpath`: device paths given as hex bytes, checked and shown as text by the
// driver's own code.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace imagegate {

struct DevpathOptions {
  std::vector<std::string> hex;  // one device path per argument
  bool shortcuts = true;         // the messaging vendor shortcuts, as the verification handler uses them
  bool json = false;
};

// Bytes written as pairs of hexadecimal digits, with spaces, tabs, colons or dashes allowed
// between bytes; nothing, and the reason in error, when the text is not that.
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text, std::string& error);

// Why the path is malformed (the first fault from its start), or empty when it is well formed.
std::string DescribeDevicePathFault(const std::vector<uint8_t>& path);

// Prints one line of text per path, or the JSON document. Exit status 0, or 2 when any argument
// is not hex or not a well-formed path: its reason goes to err, and the text output then prints
// nothing.
int RunDevpath(const DevpathOptions& options, std::ostream& out, std::ostream& err);

}  // namespace imagegate
