// SPDX-License-Identifier: MIT
// The format and machine type an image's first header names, for the report; whether the driver
// reads the image is the driver's to say.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace imagegate {

enum class ImageFormatKind { PE, TE };

// PE or TE by the image's first bytes; nothing for a file that is neither.
std::optional<ImageFormatKind> ImageFormatOf(std::span<const uint8_t> image);

// The machine type of the image's COFF or TE header, when the file holds one.
std::optional<uint16_t> ImageMachine(std::span<const uint8_t> image);

}  // namespace imagegate
