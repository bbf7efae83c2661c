// SPDX-License-Identifier: MIT

#include "recorded_reason.hpp"

#include "driver/include/image_execution_info.hpp"
#include "driver/verify/verification_failure.hpp"
#include "platform/inputs/hex_text.hpp"
#include "tool/text/text_encoding.hpp"

namespace imagegate {

std::string ActionName(uint32_t action) {
  static const char* const names[] = {"EFI_IMAGE_EXECUTION_AUTH_UNTESTED", "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED",
                                      "EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED", "EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND",
                                      "EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND"};
  const uint32_t code = action & ~EFI_IMAGE_EXECUTION_INITIALIZED;
  const std::string part = code < std::size(names) ? std::string(names[code]) : HexText(code);
  if ((action & EFI_IMAGE_EXECUTION_INITIALIZED) == 0) return part;
  // INITIALIZED alone is the whole action; with a code beside it both are named.
  return code == EFI_IMAGE_EXECUTION_AUTH_UNTESTED ? "EFI_IMAGE_EXECUTION_INITIALIZED"
                                                   : "EFI_IMAGE_EXECUTION_INITIALIZED | " + part;
}

std::optional<std::string> RecordedReason(const std::vector<ExecutionInfoEntry>& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const uint32_t code = entry->action & ~EFI_IMAGE_EXECUTION_INITIALIZED;
    if (code == EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED) continue;
    if (entry->action == EFI_IMAGE_EXECUTION_INITIALIZED) {
      return std::string("not checked: the origin's policy refuses images unchecked, or there is no crypto service");
    }
    if (const CHAR16* text = VerificationFailureText(code)) return Utf8FromUtf16(text);
    return "recorded " + ActionName(entry->action);
  }
  return std::nullopt;
}

}  // namespace imagegate
