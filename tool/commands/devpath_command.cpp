// SPDX-License-Identifier: MIT
// Parses the hex arguments, explains malformed paths, and renders good ones with the linked
// driver's RenderDevicePath inside a simulated platform, whose pool the renderer allocates from.
#include "devpath_command.hpp"

#include <nlohmann/json.hpp>

#include "driver/dispatch/firmware_services.hpp"
#include "driver/text/device_path.hpp"
#include "driver/text/device_path_text.hpp"
#include "platform/dxe/firmware.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/status_names.hpp"
#include "tool/text/text_encoding.hpp"

namespace imagegate {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ':' || c == '-'; }

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

struct Outcome {
  std::string text;   // the rendering, when error is empty
  std::string error;
};

}  // namespace

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text, std::string& error) {
  std::vector<uint8_t> bytes;
  int high = -1;  // the first digit of a byte being read
  for (size_t column = 0; column < text.size(); ++column) {
    const char c = text[column];
    const int digit = HexDigit(c);
    if (digit >= 0) {
      if (high < 0) {
        high = digit;
      } else {
        bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
        high = -1;
      }
      continue;
    }
    if (IsSeparator(c) && high < 0) continue;
    error = IsSeparator(c) ? "a separator at column " + std::to_string(column + 1) + " splits a byte"
                           : "'" + std::string(1, c) + "' at column " + std::to_string(column + 1) +
                                 " is not a hexadecimal digit";
    return std::nullopt;
  }
  if (high >= 0) {
    error = "an odd number of hexadecimal digits";
    return std::nullopt;
  }
  if (bytes.empty()) {
    error = "no bytes";
    return std::nullopt;
  }
  return bytes;
}

std::string DescribeDevicePathFault(const std::vector<uint8_t>& path) {
  const size_t size = path.size();
  size_t offset = 0;
  for (;;) {
    const std::string where = "the node at byte " + std::to_string(offset);
    if (offset == size) return "no end-of-path node (7F FF 04 00)";
    if (size - offset < 4) return where + " has only " + std::to_string(size - offset) + " of its 4 header bytes";
    const uint8_t type = path[offset];
    const uint8_t subType = path[offset + 1];
    const size_t length = path[offset + 2] | (path[offset + 3] << 8);
    if (type == END_DEVICE_PATH_TYPE && subType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      if (length != 4) return "the end-of-path node at byte " + std::to_string(offset) + " has Length " + std::to_string(length) + ", not 4";
      break;
    }
    if (length < 4) return where + " has Length " + std::to_string(length) + ", below 4";
    if (length > size - offset) {
      return where + " has Length " + std::to_string(length) + " but only " + std::to_string(size - offset) + " bytes remain";
    }
    if (type == MEDIA_DEVICE_PATH && subType == MEDIA_FILEPATH_DP) {
      if (path[offset + length - 2] != 0 || path[offset + length - 1] != 0) {
        return "the file-path node at byte " + std::to_string(offset) + " does not end in a NUL character";
      }
    } else if (type == END_DEVICE_PATH_TYPE) {
      if (subType != END_INSTANCE_DEVICE_PATH_SUBTYPE) {
        return where + " has type 0x7F with subtype " + Hex2(subType) + ", neither end of instance (0x01) nor end of path (0xFF)";
      }
      if (length != 4) return "the end-of-instance node at byte " + std::to_string(offset) + " has Length " + std::to_string(length) + ", not 4";
    } else if (type < 1 || type > 5) {
      return where + " has type " + Hex2(type) + ", which is not a device path node type";
    }
    if (type >= 1 && type <= 5 && (subType == 0 || subType > MaxSubTypeTable[type - 1])) {
      return where + " has subtype " + std::to_string(subType) + ", outside 1 to " +
             std::to_string(MaxSubTypeTable[type - 1]) + " for type " + std::to_string(type);
    }
    offset += length;
  }
  // The driver's check has the last word.
  const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  return CheckDevicePathWithin(node, size) ? "" : "the driver's check refuses the path";
}

int RunDevpath(const DevpathOptions& options, std::ostream& out, std::ostream& err) {
  Firmware firmware;
  const EFI_STATUS started = firmware.StartDriver(LinkedDriver());
  if (EFI_ERROR(started)) {
    err << "imagegate devpath: the driver did not start: " << StatusName(started) << "\n";
    return 2;
  }

  std::vector<Outcome> outcomes;
  bool failed = false;
  for (const std::string& argument : options.hex) {
    Outcome outcome;
    const std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(argument, outcome.error);
    if (bytes) outcome.error = DescribeDevicePathFault(*bytes);
    if (outcome.error.empty()) {
      CHAR16* text = RenderDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes->data()), options.shortcuts);
      if (text == nullptr) {
        outcome.error = "the simulated pool ran out";
      } else {
        outcome.text = Utf8FromUtf16(text);
        FreePool(text);
      }
    }
    if (!outcome.error.empty()) {
      failed = true;
      err << "imagegate devpath: \"" << TerminalText(argument) << "\": " << TerminalText(outcome.error) << "\n";
    }
    outcomes.push_back(std::move(outcome));
  }

  if (options.json) {
    nlohmann::json paths = nlohmann::json::array();
    for (size_t index = 0; index < outcomes.size(); ++index) {
      nlohmann::json entry;
      PutName(entry, "input", options.hex[index]);
      if (outcomes[index].error.empty()) {
        entry["text"] = outcomes[index].text;
      } else {
        entry["error"] = outcomes[index].error;
      }
      paths.push_back(std::move(entry));
    }
    out << JsonDocumentText(RunRecord(), nlohmann::ordered_json{{"paths", paths}, {"shortcuts", options.shortcuts}}) << "\n";
  } else if (!failed) {
    for (const Outcome& outcome : outcomes) out << TerminalText(outcome.text) << "\n";
  }
  return failed ? 2 : 0;
}

}  // namespace imagegate
