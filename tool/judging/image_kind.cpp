// SPDX-License-Identifier: MIT

#include "image_kind.hpp"

#include <cstring>

namespace imagegate {
namespace {

uint32_t U32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::optional<ImageFormatKind> ImageFormatOf(std::span<const uint8_t> image) {
  if (image.size() >= 2 && image[0] == 'V' && image[1] == 'Z') return ImageFormatKind::TE;
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
  const uint64_t pe = U32(image.data() + 0x3C);
  if (pe > image.size() || image.size() - pe < 4 || std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
  return ImageFormatKind::PE;
}

std::optional<uint16_t> ImageMachine(std::span<const uint8_t> image) {
  if (image.size() >= 4 && image[0] == 'V' && image[1] == 'Z') return static_cast<uint16_t>(image[2] | (image[3] << 8));
  if (ImageFormatOf(image) != ImageFormatKind::PE) return std::nullopt;
  const uint64_t pe = U32(image.data() + 0x3C);
  if (image.size() - pe < 6) return std::nullopt;
  return static_cast<uint16_t>(image[pe + 4] | (image[pe + 5] << 8));
}

}  // namespace imagegate
