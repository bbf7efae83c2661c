// SPDX-License-Identifier: MIT
// The console: scripted key strokes in, captured text out. Once the script is used up the
// keyboard acts as one that has failed, so no prompt can wait for ever.
#pragma once

#include <deque>
#include <string>

#include "driver/include/uefi_tables.hpp"

namespace imagegate {

class Console {
 public:
  Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void ScriptKeys(const std::u16string& keys);
  void ScriptKey(EFI_INPUT_KEY key) { keys_.push_back(key); }
  const std::u16string& Output() const { return output_; }
  size_t KeysLeft() const { return keys_.size(); }

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* Input() { return &input_.protocol; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* TextOutput() { return &output_protocol_.protocol; }
  // The WaitForKey event, once the firmware has created it.
  void SetWaitForKey(EFI_EVENT event) { input_.protocol.WaitForKey = event; }

 private:
  // Each protocol sits first in a record that points back here, so a This pointer finds its console.
  struct InputRecord {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    Console* owner;
  };
  struct OutputRecord {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    Console* owner;
  };

  static EFI_STATUS EFIAPI ResetInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
  static EFI_STATUS EFIAPI ResetOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);

  InputRecord input_;
  OutputRecord output_protocol_;
  std::deque<EFI_INPUT_KEY> keys_;
  std::u16string output_;
};

}  // namespace imagegate
