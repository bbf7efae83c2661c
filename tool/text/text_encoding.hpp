// SPDX-License-Identifier: MIT
// UTF-16 (the driver's text) to UTF-8 (the terminal's and JSON's) and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace imagegate {

// An unpaired surrogate becomes U+FFFD, so the result is always valid UTF-8.
std::string Utf8FromUtf16(std::u16string_view text);

// Empty for bytes that are not UTF-8 (a sequence cut short).
std::optional<std::u16string> Utf16FromUtf8(std::string_view text);

}  // namespace imagegate
