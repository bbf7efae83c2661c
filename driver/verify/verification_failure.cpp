// SPDX-License-Identifier: MIT

#include "verification_failure.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/image_execution_info.hpp"
#include "verification_policy.hpp"

const CHAR16* VerificationFailureText(UINT32 reason) {
  switch (reason) {
    case EFI_IMAGE_EXECUTION_AUTH_UNTESTED:
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED:
      return u"Image is unsigned or Certificate is invalid!";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND:
      return u"Image Certificate not found in Authorized database(db)!";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND:
      return u"Image Certificate is found in Forbidden database(dbx)!";
    // Null makes the caller deny the launch without asking.
    default:
      return nullptr;
  }
}

namespace {

// Waits for Y or N; any other key, scan-code keys included, is ignored and not echoed.
EFI_STATUS AskLaunchAnyway(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* input) {
  for (;;) {
    UINTN index = 0;
    EFI_EVENT keyEvent = input->WaitForKey;
    FirmwareContext.BootServices->WaitForEvent(1, &keyEvent, &index);
    EFI_INPUT_KEY key = {0, 0};
    const EFI_STATUS status = input->ReadKeyStroke(input, &key);
    // A failed key read ends the wait and becomes the verdict, so it can't launch the image.
    if (EFI_ERROR(status)) return status;
    if (key.UnicodeChar == u'Y' || key.UnicodeChar == u'y') return EFI_SUCCESS;
    if (key.UnicodeChar == u'N' || key.UnicodeChar == u'n') return EFI_ACCESS_DENIED;
  }
}

}  // namespace

EFI_STATUS ReportVerificationFailure(UINT8 policy, UINT32 reason) {
  if (policy == POLICY_VERIFY_VIOLATION) return EFI_SECURITY_VIOLATION;
  if (policy != POLICY_VERIFY_ASK) return EFI_ACCESS_DENIED;
  EFI_SYSTEM_TABLE* system = FirmwareContext.SystemTable;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* input = system->ConIn;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* output = system->ConOut;
  // A console that cannot show the question or read the answer cannot be asked.
  if (input == nullptr || output == nullptr || output->OutputString == nullptr || input->ReadKeyStroke == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  output->OutputString(output, u"\r\nImage verification failed!\r\n");
  const CHAR16* text = VerificationFailureText(reason);
  if (text == nullptr) return EFI_ACCESS_DENIED;
  output->OutputString(output, text);
  output->OutputString(output, u"\r\nLaunch this image anyway? (Y/N)");
  const EFI_STATUS answer = AskLaunchAnyway(input);
  output->OutputString(output, u"\r\n");
  return answer;
}
