// SPDX-License-Identifier: MIT
// Fixed-width rows of status names, indexed by the code in the low bits of the status.
#include "status_text.hpp"

namespace {

// Rows are sized for the longest name plus its NUL, so a name that does not fit fails to build.
constexpr CHAR8 WarningStatusText[][25] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

constexpr CHAR8 ErrorStatusText[][21] = {
    "Load Error",           "Invalid Parameter", "Unsupported",     "Bad Buffer Size",    "Buffer Too Small",
    "Not Ready",            "Device Error",      "Write Protected", "Out of Resources",   "Volume Corrupt",
    "Volume Full",          "No Media",          "Media changed",   "Not Found",          "Access Denied",
    "No Response",          "No mapping",        "Time out",        "Not started",        "Already started",
    "Aborted",              "ICMP Error",        "TFTP Error",      "Protocol Error",     "Incompatible Version",
    "Security Violation",   "CRC Error",         "End of Media",    "Reserved (29)",      "Reserved (30)",
    "End of File",          "Invalid Language",  "Compromised Data",
};

constexpr UINT64 WARNING_ROWS = sizeof WarningStatusText / sizeof WarningStatusText[0];
constexpr UINT64 ERROR_ROWS = sizeof ErrorStatusText / sizeof ErrorStatusText[0];
static_assert(WARNING_ROWS == 6 && ERROR_ROWS == 33);

}  // namespace

const CHAR8* FindStatusText(EFI_STATUS status) {
  if (!EFI_ERROR(status)) return status < WARNING_ROWS ? WarningStatusText[status] : nullptr;
  const UINT64 code = status & ~EFI_ERROR_BIT;
  return code >= 1 && code <= ERROR_ROWS ? ErrorStatusText[code - 1] : nullptr;
}
