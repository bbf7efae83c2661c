// SPDX-License-Identifier: MIT
// Device paths to text and the print engine over arbitrary bytes. The first byte picks the
// target: a device path (its nodes up to the first that does not fit, then an end node, so the
// walk terminates), or a format with its argument slots, run in counting mode and in writing
// mode, which must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "driver/dispatch/firmware_services.hpp"
#include "driver/text/device_path_text.hpp"
#include "driver/text/print_engine.hpp"
#include "platform/dxe/firmware.hpp"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void FuzzDevicePath(const uint8_t* data, size_t size, bool shortcuts) {
  std::vector<uint8_t> path;
  size_t offset = 0;
  while (size - offset >= 4) {
    const size_t length = data[offset + 2] | (data[offset + 3] << 8);
    // A Length below 4 ends the walk at this node; the header is kept so the walk meets it.
    const size_t taken = length < 4 ? 4 : length;
    if (taken > size - offset) break;
    path.insert(path.end(), data + offset, data + offset + taken);
    offset += taken;
    if (length < 4) break;
  }
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});

  // A platform per input: its pool keeps every freed block until it ends.
  std::optional<imagegate::Firmware> firmware{std::in_place};
  Require(!EFI_ERROR(firmware->StartDriver(imagegate::LinkedDriver())));
  const size_t blocks = firmware->PoolServices().OutstandingCount();
  CHAR16* text = RenderDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), shortcuts);
  Require(text != nullptr);
  Require(WideStrLength(text) <= FORMAT_MAX_CHARS);
  FreePool(text);
  // Every node copy was freed, and nothing was freed twice.
  Require(firmware->PoolServices().OutstandingCount() == blocks);
  Require(firmware->Misuse().empty());
}

// Memory that every pointer slot points into: strings of varying length, and enough zero bytes
// after the last start for a wide NUL, a GUID or an EFI_TIME.
constexpr size_t POINTER_STARTS = 192;
struct PointerArea {
  uint8_t bytes[POINTER_STARTS + 64];
  PointerArea() {
    for (size_t index = 0; index < sizeof bytes; ++index) {
      bytes[index] = index >= POINTER_STARTS || index % 7 == 6 ? 0 : static_cast<uint8_t>(index * 37 + 1);
    }
  }
};

template <typename Char>
void FuzzFormat(const std::vector<Char>& format, const std::vector<UINT64>& slots, UINT32 flags) {
  const PrintArgumentList arguments{slots.data(), slots.size()};
  const UINT64 counted = FormatCore(nullptr, 0, flags | PRINT_COUNT_ONLY, format.data(), arguments);
  if (counted >= (1u << 16)) return;
  const size_t charSize = (flags & PRINT_OUTPUT_WIDE) != 0 ? 2 : 1;

  std::vector<uint8_t> full((counted + 1) * charSize + 8, 0xCC);
  const UINT64 written = FormatCore(full.data(), counted + 1, flags, format.data(), arguments);
  Require(written == counted);
  for (size_t byte = 0; byte < charSize; ++byte) Require(full[counted * charSize + byte] == 0);
  for (size_t byte = (counted + 1) * charSize; byte < full.size(); ++byte) Require(full[byte] == 0xCC);

  // A smaller buffer holds a prefix of the same text.
  const UINT64 small = counted / 2 + 1;
  std::vector<uint8_t> cut(small * charSize + 8, 0xCC);
  const UINT64 cutWritten = FormatCore(cut.data(), small, flags, format.data(), arguments);
  Require(cutWritten == small - 1);
  Require(std::memcmp(cut.data(), full.data(), cutWritten * charSize) == 0);
  for (size_t byte = 0; byte < charSize; ++byte) Require(cut[cutWritten * charSize + byte] == 0);
}

void FuzzPrintEngine(const uint8_t* data, size_t size, uint8_t selector) {
  static const PointerArea area;
  const bool pointers = (selector & 0x02) != 0;
  const UINT32 flags = ((selector & 0x04) != 0 ? PRINT_FORMAT_WIDE : 0) | ((selector & 0x08) != 0 ? PRINT_OUTPUT_WIDE : 0);
  if (size == 0) return;
  const size_t slotCount = data[0] % 16;
  size_t offset = 1;
  std::vector<UINT64> slots;
  for (size_t slot = 0; slot < slotCount; ++slot) {
    UINT64 raw = 0;
    for (int byte = 0; byte < 8 && offset < size; ++byte) raw |= static_cast<UINT64>(data[offset++]) << (8 * byte);
    if (pointers) {
      // Null now and then, else an address in the area.
      raw = raw % 5 == 0 ? 0 : reinterpret_cast<uintptr_t>(area.bytes + (raw >> 8) % POINTER_STARTS);
    }
    slots.push_back(raw);
  }
  // Without pointer slots, the conversions that read through a pointer read numbers instead.
  auto plain = [pointers](UINT32 c) -> UINT32 {
    const bool throughPointer = c == 's' || c == 'S' || c == 'a' || c == 'g' || c == 't';
    return !pointers && throughPointer ? 'x' : c;
  };
  if ((flags & PRINT_FORMAT_WIDE) != 0) {
    std::vector<CHAR16> format;
    for (; offset + 1 < size; offset += 2) {
      format.push_back(static_cast<CHAR16>(plain(static_cast<UINT32>(data[offset] | (data[offset + 1] << 8)))));
    }
    format.push_back(0);
    FuzzFormat(format, slots, flags);
  } else {
    std::vector<char> format;
    for (; offset < size; ++offset) format.push_back(static_cast<char>(plain(data[offset])));
    format.push_back(0);
    FuzzFormat(format, slots, flags);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  if ((selector & 0x01) == 0) {
    FuzzDevicePath(data + 1, size - 1, (selector & 0x02) != 0);
  } else {
    FuzzPrintEngine(data + 1, size - 1, selector);
  }
  return 0;
}
