// SPDX-License-Identifier: MIT
// ConIn and ConOut of the simulated system table.
#include "console.hpp"

namespace imagegate {

Console::Console() : input_{}, output_protocol_{} {
  input_.protocol.Reset = ResetInput;
  input_.protocol.ReadKeyStroke = ReadKeyStroke;
  input_.owner = this;
  output_protocol_.protocol.Reset = ResetOutput;
  output_protocol_.protocol.OutputString = OutputString;
  output_protocol_.owner = this;
}

void Console::ScriptKeys(const std::u16string& keys) {
  for (char16_t key : keys) keys_.push_back({0, key});
}

EFI_STATUS EFIAPI Console::ResetInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI Console::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  if (This == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  Console& console = *reinterpret_cast<InputRecord*>(This)->owner;
  if (console.keys_.empty()) return EFI_DEVICE_ERROR;
  *Key = console.keys_.front();
  console.keys_.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Console::ResetOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI Console::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  reinterpret_cast<OutputRecord*>(This)->owner->output_ += String;
  return EFI_SUCCESS;
}

}  // namespace imagegate
