// SPDX-License-Identifier: MIT
// Names as the UEFI Specification's Appendix D writes them; unknown values are shown in hex.
#include "status_names.hpp"

#include <cstdio>

#include "driver/text/status_text.hpp"
#include "platform/inputs/hex_text.hpp"

namespace imagegate {

namespace {

struct Named {
  EFI_STATUS status;
  const char* name;
};

constexpr Named StatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
};

}  // namespace

std::string StatusName(EFI_STATUS status) {
  for (const Named& named : StatusNames) {
    if (named.status == status) return named.name;
  }
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(status));
  return text;
}

bool IsStatusName(const std::string& text) {
  for (const Named& named : StatusNames) {
    if (text == named.name) return true;
  }
  return false;
}

std::string StatusText(EFI_STATUS status) {
  const CHAR8* text = FindStatusText(status);
  return text != nullptr ? std::string(text) : HexText(status);
}

}  // namespace imagegate
